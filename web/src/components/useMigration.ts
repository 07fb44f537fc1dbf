// Opens a saved query: a document of an older version is converted by the
// backend ("migrate-query") and written back once; a blank one gets the
// defaults. Returns whether the document is current, and the
// conversion's error text.
import { useEffect, useRef, useState } from 'react';

import type { KivoDataSource } from '../datasource';
import { DEFAULT_QUERY, KivoQuery, QUERY_VERSION, toWrittenForm } from '../types';
import { errorText } from './EntryRow';

// Keys Grafana sets on every query; a query with nothing else is new.
const hostKeys = new Set(['refId', 'datasource', 'hide', 'key', 'queryType']);

export function useMigration(
  datasource: KivoDataSource,
  query: KivoQuery,
  onChange: (q: KivoQuery) => void,
  defaults: Partial<KivoQuery> = DEFAULT_QUERY
): { ready: boolean; error: string } {
  const [error, setError] = useState('');
  const started = useRef(false);
  const current = query.queryVersion === QUERY_VERSION;

  useEffect(() => {
    if (current || started.current) {
      return;
    }
    started.current = true;
    const keep = { refId: query.refId, datasource: query.datasource };
    if (Object.keys(query).every((k) => hostKeys.has(k))) {
      onChange(toWrittenForm({ ...defaults, ...query, ...keep }));
      return;
    }
    const { datasource: _ds, ...body } = query;
    datasource
      .migrateQuery(body)
      .then((migrated) => onChange(toWrittenForm({ ...migrated, ...keep })))
      .catch((e) => setError(errorText(e)));
  }, [current, datasource, query, onChange, defaults]);

  return { ready: current, error };
}
