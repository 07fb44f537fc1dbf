// Template variables that list assets, runs or channels by name through the
// backend's list resources, for "asset: pump-001" drop-downs. Runs and
// channels are those of the assets named (dashboard variables allowed).
import { CustomVariableSupport, DataQueryRequest, DataQueryResponse, MetricFindValue } from '@grafana/data';
import { getTemplateSrv } from '@grafana/runtime';
import { DataQuery } from '@grafana/schema';
import { from, Observable } from 'rxjs';

import type { KivoDataSource } from './datasource';
import { VariableQueryEditor } from './components/VariableQueryEditor';

export type VariableKind = 'assets' | 'runs' | 'channels';

export interface KivoVariableQuery extends DataQuery {
  kind: VariableKind;
  // Names of the assets whose runs or channels are listed, comma-separated.
  assetNames?: string;
}

export async function findVariableValues(
  ds: KivoDataSource,
  query: KivoVariableQuery,
  replace: (text: string) => string
): Promise<MetricFindValue[]> {
  const names = (v: Array<{ name: string }>) => {
    const seen = [...new Set(v.map((x) => x.name).filter(Boolean))];
    return seen.map((text) => ({ text, value: text }));
  };
  if (query.kind === 'assets' || !query.kind) {
    return names(await ds.listAssets());
  }
  const assetNames = replace(query.assetNames ?? '')
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
  const assetIds = await ds.assetIdsByName(assetNames);
  if (!assetIds.length) {
    return [];
  }
  return names(query.kind === 'runs' ? await ds.listRuns(assetIds) : await ds.listChannels(assetIds));
}

export class KivoVariableSupport extends CustomVariableSupport<KivoDataSource, KivoVariableQuery> {
  editor = VariableQueryEditor;

  constructor(private readonly datasource: KivoDataSource) {
    super();
  }

  query(request: DataQueryRequest<KivoVariableQuery>): Observable<DataQueryResponse> {
    const srv = getTemplateSrv();
    // Multi-value variables become a comma list, which splits into names.
    const replace = (t: string) => srv.replace(t, request.scopedVars, 'csv');
    return from(findVariableValues(this.datasource, request.targets[0], replace).then((data) => ({ data })));
  }
}
