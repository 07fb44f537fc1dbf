// What an editor shows in its own place while its saved query is being
// converted, or when the conversion failed; null once the query is current.
import React from 'react';
import { Alert, LoadingPlaceholder } from '@grafana/ui';

export function migrationPlaceholder({ ready, error }: { ready: boolean; error: string }): React.JSX.Element | null {
  if (error) {
    return (
      <Alert severity="error" title="The saved query could not be converted">
        {error}
      </Alert>
    );
  }
  return ready ? null : <LoadingPlaceholder text="Converting the saved query" />;
}
