// What a query selects, as the backend plans it, so that a typo shows here
// rather than as an empty panel. An edit clears it: it always shows the
// query as it is.
import React, { useState } from 'react';
import { Alert, Button } from '@grafana/ui';

import type { KivoDataSource, ResolvedQuery } from '../datasource';
import { namesOfIds } from '../lists';
import { KivoQuery } from '../types';
import { errorText } from './EntryRow';

interface Shown {
  // The query as it was when resolved: an edit makes the answer stale.
  of: string;
  resolved?: ResolvedQuery;
  names: Record<string, string>;
  textIds: Set<string>; // channels of text values
  error: string;
}

/**
 * What an alert rule can evaluate of a resolved selection: alert rules read
 * numbers, so text channels (and calculated channels of text) are left out.
 */
export function alertUse(r: ResolvedQuery, textIds: Set<string>, names: Record<string, string>) {
  const name = (id: string) => names[id] ?? id;
  const text = r.channelIds.filter((id) => textIds.has(id)).map(name);
  const numeric = r.channelIds.filter((id) => !textIds.has(id)).map(name);
  for (const c of r.calculatedChannels ?? []) {
    (c.expressionDataType === 'string' ? text : numeric).push(c.name);
  }
  return { numeric, text };
}

/** Why a query that resolves selects no channel. */
export function whyEmpty(query: KivoQuery, r: ResolvedQuery): string {
  if (r.channelIds.length || (r.calculatedChannels ?? []).length) {
    return '';
  }
  const groups = query.channelDataQueries ?? [];
  if (!groups.some((g) => (g.channelQueries ?? []).length || (g.calculatedChannelQueries ?? []).length)) {
    return 'No channel is given: add a channel or a calculated channel to a group.';
  }
  return (
    'The assets were found, but none has a channel that the entries name. Exact names are case-sensitive, ' +
    'a regular expression matches anywhere in the name, and channels of unsupported data types are left out.'
  );
}

export function ResolvePreview({ datasource, query }: { datasource: KivoDataSource; query: KivoQuery }) {
  const [shown, setShown] = useState<Shown | null>(null);
  const [busy, setBusy] = useState(false);
  const of = JSON.stringify(query);

  const run = async () => {
    setBusy(true);
    try {
      const r = await datasource.resolveQuery(query);
      const [names, channels] = await Promise.all([
        namesOfIds(datasource, r.assetIds, r.runIds),
        r.channelIds.length && r.assetIds.length ? datasource.listChannels(r.assetIds) : [],
      ]);
      const textIds = new Set<string>();
      for (const c of channels) {
        names[c.channelId] = c.name;
        if (c.dataType === 'CHANNEL_DATA_TYPE_STRING') {
          textIds.add(c.channelId);
        }
      }
      setShown({ of, resolved: r, names, textIds, error: '' });
    } catch (e) {
      setShown({ of, names: {}, textIds: new Set(), error: errorText(e) });
    } finally {
      setBusy(false);
    }
  };

  const current = shown?.of === of ? shown : null;
  const result = current?.resolved;
  const error = current?.error;
  const show = (ids: string[]) =>
    ids.length ? ids.map((id) => (current?.names[id] ? `${current.names[id]} (${id})` : id)).join(', ') : 'none';
  const empty = result ? whyEmpty(query, result) : '';
  const alerting = result && !empty ? alertUse(result, current!.textIds, current!.names) : null;

  return (
    <div>
      <Button size="sm" variant="secondary" icon="search" onClick={run} disabled={busy}>
        Show what this selects
      </Button>
      {error && (
        <Alert severity="error" title="The query does not resolve">
          {error}
        </Alert>
      )}
      {empty && (
        <Alert severity="warning" title="The query selects no channel">
          {empty}
        </Alert>
      )}
      {alerting && alerting.numeric.length === 0 && alerting.text.length > 0 && (
        <Alert severity="info" title="An alert rule cannot evaluate this query">
          {`It selects text channels only (${alerting.text.join(', ')}); alert and recording rules read numbers.`}
        </Alert>
      )}
      {result && (
        <dl aria-label="Resolved selection" style={{ marginTop: 8 }}>
          <dt>Assets</dt>
          <dd>{show(result.assetIds)}</dd>
          <dt>Runs</dt>
          <dd>{show(result.runIds)}</dd>
          <dt>Channels</dt>
          <dd>{show(result.channelIds)}</dd>
          {(result.calculatedChannels ?? []).length > 0 && (
            <>
              <dt>Calculated channels</dt>
              {result.calculatedChannels!.map((c) => (
                <dd key={c.name}>
                  {c.name} = {c.expression} ({show(c.sourceChannels)})
                </dd>
              ))}
            </>
          )}
          {alerting && alerting.numeric.length > 0 && alerting.text.length > 0 && (
            <>
              <dt>In an alert rule</dt>
              <dd>{`${alerting.numeric.join(', ')}; text left out: ${alerting.text.join(', ')}`}</dd>
            </>
          )}
        </dl>
      )}
    </div>
  );
}
