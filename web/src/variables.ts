// Template variables that list assets, runs or channels by name through the
// backend's list resources, for "asset: pump-001" drop-downs. Runs and
// channels are those of the assets named (dashboard variables allowed).
// Values are names, as everywhere a variable stands for an asset, run or channel.
import { CustomVariableSupport, DataQueryRequest, DataQueryResponse, MetricFindValue, ScopedVars } from '@grafana/data';
import { getTemplateSrv } from '@grafana/runtime';
import { DataQuery } from '@grafana/schema';
import { from, Observable } from 'rxjs';

import { celIn, celText } from './cel';
import type { KivoDataSource } from './datasource';
import { PAGE } from './lists';
import { VariableQueryEditor } from './components/VariableQueryEditor';

export type VariableKind = 'assets' | 'runs' | 'channels';
const KINDS: VariableKind[] = ['assets', 'runs', 'channels'];

export interface KivoVariableQuery extends DataQuery {
  kind: VariableKind;
  // Names of the assets whose runs or channels are listed, comma-separated.
  assetNames?: string;
  // A regular expression the names listed match, in any case; variables
  // allowed, $__searchFilter being the text typed into the drop-down.
  filter?: string;
}

export const SEARCH_FILTER = '__searchFilter';

/**
 * A saved variable query. Grafana hands a query saved as plain text as it
 * is: the name of a kind lists that kind, other text filters asset names.
 */
export function toVariableQuery(saved: unknown): KivoVariableQuery {
  if (typeof saved === 'string') {
    const text = saved.trim();
    const kind = KINDS.find((k) => k === text.toLowerCase());
    return kind ? { refId: 'variable', kind } : { refId: 'variable', kind: 'assets', ...(text && { filter: text }) };
  }
  const q = (saved && typeof saved === 'object' ? saved : {}) as Partial<KivoVariableQuery>;
  return { ...q, refId: q.refId ?? 'variable', kind: KINDS.includes(q.kind!) ? q.kind! : 'assets' };
}

export interface VariableValues {
  values: MetricFindValue[];
  // More records match than were listed.
  cut: boolean;
}

// Replaces variables in a text in one of Grafana's formats.
export type Replace = (text: string, format: 'csv' | 'regex') => string;

/** The variable's values; `limit` is how many assets to list. */
export async function findVariableValues(
  ds: KivoDataSource,
  saved: unknown,
  replace: Replace,
  limit = PAGE
): Promise<VariableValues> {
  const query = toVariableQuery(saved);
  // A multi-value variable becomes an alternative of its values, escaped.
  const pattern = replace(query.filter ?? '', 'regex');
  const nameMatches = pattern ? `name.matches(${celText(`(?i)${pattern}`)})` : '';
  const names = (found: Array<{ name: string }> | null | undefined, cut: boolean): VariableValues => {
    const seen = [...new Set((found ?? []).map((x) => x.name).filter(Boolean))];
    return { values: seen.map((text) => ({ text, value: text })), cut };
  };

  // The runs and channels resources answer one page, the assets resource as
  // many as asked for: one more than that tells whether the list is cut.
  if (query.kind === 'assets') {
    const found = await ds.listAssets({ limit: String(limit + 1), ...(nameMatches && { filter: nameMatches }) });
    return names(found.slice(0, limit), found.length > limit);
  }
  const assetNames = replace(query.assetNames ?? '', 'csv')
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
  const assetIds = await ds.assetIdsByName(assetNames);
  if (!assetIds.length) {
    return { values: [], cut: false };
  }
  const found =
    query.kind === 'runs'
      ? (
          await ds.getResource('runs', {
            filter: [celIn('asset_id', assetIds), nameMatches].filter(Boolean).join(' && '),
          })
        )?.runs
      : (await ds.getResource('channels', { assetIds, searchTerm: pattern || '.*', isSearchRegexp: 'true' }))?.channels;
  return names(found, (found?.length ?? 0) >= PAGE);
}

/** Grafana's replace(), with the drop-down's search text (empty when none is typed). */
export function variableReplace(scopedVars: ScopedVars = {}, searchText?: string): Replace {
  // Scenes pass the text as __searchFilter, older dashboards as searchFilter.
  const text = searchText ?? scopedVars[SEARCH_FILTER]?.value ?? scopedVars.searchFilter?.value ?? '';
  const vars = { ...scopedVars, [SEARCH_FILTER]: { text, value: text } };
  return (t, format) => getTemplateSrv().replace(t, vars, format);
}

export class KivoVariableSupport extends CustomVariableSupport<KivoDataSource, KivoVariableQuery> {
  editor = VariableQueryEditor;

  constructor(private readonly datasource: KivoDataSource) {
    super();
  }

  query(request: DataQueryRequest<KivoVariableQuery>): Observable<DataQueryResponse> {
    const replace = variableReplace(request.scopedVars);
    return from(
      findVariableValues(this.datasource, request.targets[0], replace).then(({ values }) => ({ data: values }))
    );
  }
}
