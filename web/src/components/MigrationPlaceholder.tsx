// What an editor shows in its own place while its saved query is being
// converted, or when the conversion failed; null once the query is current.
import React from 'react';
import { Alert, Button, LoadingPlaceholder } from '@grafana/ui';

import type { Migration } from './useMigration';
import { Stack } from './Layout';

export function migrationPlaceholder({ ready, error, saved, retry, startNew }: Migration): React.JSX.Element | null {
  if (error) {
    const { datasource: _ds, ...body } = saved;
    return (
      <Alert severity="error" title="The saved query could not be converted">
        <Stack direction="column" gap={1}>
          <div>{error}</div>
          <pre aria-label="Saved query" style={{ maxHeight: 240, overflow: 'auto' }}>
            {JSON.stringify(body, null, 2)}
          </pre>
          <Stack direction="row" gap={1}>
            <Button size="sm" variant="secondary" icon="sync" onClick={retry}>
              Retry
            </Button>
            <Button size="sm" variant="destructive" onClick={startNew}>
              Start a new query
            </Button>
          </Stack>
        </Stack>
      </Alert>
    );
  }
  return ready ? null : <LoadingPlaceholder text="Converting the saved query" />;
}
