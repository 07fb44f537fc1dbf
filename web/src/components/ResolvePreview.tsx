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
  error: string;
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
      for (const c of channels) {
        names[c.channelId] = c.name;
      }
      setShown({ of, resolved: r, names, error: '' });
    } catch (e) {
      setShown({ of, names: {}, error: errorText(e) });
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
        </dl>
      )}
    </div>
  );
}
