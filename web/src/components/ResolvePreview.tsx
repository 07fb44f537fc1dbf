// What a query selects, as the backend plans it, so that a typo shows here
// rather than as an empty panel.
import React, { useState } from 'react';
import { Alert, Button } from '@grafana/ui';

import type { KivoDataSource, ResolvedQuery } from '../datasource';
import { KivoQuery } from '../types';
import { errorText } from './EntryRow';

const show = (ids: string[]) => (ids.length ? ids.join(', ') : 'none');

export function ResolvePreview({ datasource, query }: { datasource: KivoDataSource; query: KivoQuery }) {
  const [result, setResult] = useState<ResolvedQuery | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const run = async () => {
    setBusy(true);
    try {
      setResult(await datasource.resolveQuery(query));
      setError('');
    } catch (e) {
      setResult(null);
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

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
                  {c.name} = {c.expression} ({c.sourceChannels.join(', ')})
                </dd>
              ))}
            </>
          )}
        </dl>
      )}
    </div>
  );
}
