// The datasource as Grafana's front end sees it: queries go to the backend
// after dashboard variables are replaced; the editors reach the backend's
// resources through the helpers below. Errors of resource calls reject.
import { CoreApp, DataSourceInstanceSettings, ScopedVars } from '@grafana/data';
import { DataSourceWithBackend, getTemplateSrv } from '@grafana/runtime';

import { AnnotationQueryEditor } from './components/AnnotationQueryEditor';
import { celIn } from './cel';
import { interpolateQuery } from './interpolate';
import { DEFAULT_QUERY, KivoJsonData, KivoQuery, selectsNothing } from './types';
import { KivoVariableSupport } from './variables';

export interface AssetRecord {
  assetId: string;
  name: string;
}
export interface RunRecord {
  runId: string;
  name: string;
  clientKey?: string;
  startTime?: string;
  stopTime?: string;
}
export interface ChannelRecord {
  channelId: string;
  name: string;
  assetId?: string;
  assetName?: string;
  description?: string;
  unit?: string;
  dataType?: string;
}
export interface CalculatedChannelMetadata {
  name: string;
  sourceChannels: string[];
  expression: string;
  expressionDataType: string;
}
export interface ResolvedQuery {
  assetIds: string[];
  runIds: string[];
  channelIds: string[];
  calculatedChannels?: CalculatedChannelMetadata[];
}

export class KivoDataSource extends DataSourceWithBackend<KivoQuery, KivoJsonData> {
  constructor(instanceSettings: DataSourceInstanceSettings<KivoJsonData>) {
    super(instanceSettings);
    this.annotations = { QueryEditor: AnnotationQueryEditor };
    this.variables = new KivoVariableSupport(this);
  }

  getDefaultQuery(_: CoreApp): Partial<KivoQuery> {
    return DEFAULT_QUERY;
  }

  applyTemplateVariables(query: KivoQuery, scopedVars: ScopedVars): KivoQuery {
    return interpolateQuery(query, getTemplateSrv(), scopedVars);
  }

  filterQuery(query: KivoQuery): boolean {
    return !query.hide && !selectsNothing(query);
  }

  async listAssets(params: Record<string, string | string[]> = {}): Promise<AssetRecord[]> {
    const r = await this.getResource('assets', params);
    return r?.assets ?? [];
  }

  async listRuns(assetIds: string[] = []): Promise<RunRecord[]> {
    const r = await this.getResource('runs', assetIds.length ? { filter: celIn('asset_id', assetIds) } : {});
    return r?.runs ?? [];
  }

  async listChannels(assetIds: string[]): Promise<ChannelRecord[]> {
    // The search endpoint lists nothing without assets; ".*" asks for all names.
    const r = await this.getResource('channels', {
      assetIds,
      searchTerm: '.*',
      isSearchRegexp: 'true',
    });
    return r?.channels ?? [];
  }

  async assetIdsByName(names: string[]): Promise<string[]> {
    if (!names.length) {
      return [];
    }
    const assets = await this.listAssets({ filter: celIn('name', names) });
    return assets.map((a) => a.assetId);
  }

  // Empties the backend's lookup caches and incremental-refresh series.
  async purgeCache(): Promise<void> {
    await this.postResource('purge-cache', {});
  }

  migrateQuery(query: unknown): Promise<KivoQuery> {
    return this.postResource('migrate-query', query);
  }

  resolveQuery(query: KivoQuery, scopedVars: ScopedVars = {}): Promise<ResolvedQuery> {
    return this.postResource('resolve-query-to-kivo-metadata', this.applyTemplateVariables(query, scopedVars));
  }
}
