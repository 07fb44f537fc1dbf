// Opens a saved query: a document of an older version is converted by the
// backend ("migrate-query") and written back once; a blank one gets the
// defaults. When the conversion fails the user may retry it or start anew.
import { useEffect, useRef, useState } from 'react';

import type { KivoDataSource } from '../datasource';
import { DEFAULT_QUERY, KivoQuery, QUERY_VERSION, toWrittenForm } from '../types';
import { errorText } from './EntryRow';

// Keys Grafana sets on every query; a query with nothing else is new.
const hostKeys = new Set(['refId', 'datasource', 'hide', 'key', 'queryType']);

export interface Migration {
  ready: boolean;
  error: string;
  saved: KivoQuery;
  retry: () => void;
  startNew: () => void;
}

export function useMigration(
  datasource: KivoDataSource,
  query: KivoQuery,
  onChange: (q: KivoQuery) => void,
  defaults: Partial<KivoQuery> = DEFAULT_QUERY
): Migration {
  const [error, setError] = useState('');
  const [attempt, setAttempt] = useState(0);
  const started = useRef(-1);
  const current = query.queryVersion === QUERY_VERSION;
  const keep = { refId: query.refId, datasource: query.datasource };

  useEffect(() => {
    if (current || started.current === attempt) {
      return;
    }
    started.current = attempt;
    if (Object.keys(query).every((k) => hostKeys.has(k))) {
      onChange(toWrittenForm({ ...defaults, ...query, refId: query.refId, datasource: query.datasource }));
      return;
    }
    const { datasource: _ds, ...body } = query;
    datasource
      .migrateQuery(body)
      .then((migrated) => onChange(toWrittenForm({ ...migrated, refId: query.refId, datasource: query.datasource })))
      .catch((e) => setError(errorText(e)));
  }, [current, attempt, datasource, query, onChange, defaults]);

  return {
    ready: current,
    error: current ? '' : error,
    saved: query,
    retry: () => {
      setError('');
      setAttempt((n) => n + 1);
    },
    startNew: () => onChange(toWrittenForm({ ...defaults, ...keep })),
  };
}
