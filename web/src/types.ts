// The query document the editors write and the backend reads (version "2.1"),
// its written form, and the datasource settings. Pure data and functions.
import { DataSourceJsonData } from '@grafana/data';
import { DataQuery } from '@grafana/schema';

export const QUERY_VERSION = '2.1';

export interface AssetQuery {
  assetId: string;
  assetName: string;
  nameAsRegex: boolean;
  asSelect: boolean;
  dashboardVariableName: string;
}

export interface RunQuery {
  runId: string;
  runName: string;
  nameAsRegex: boolean;
  asSelect: boolean;
}

export interface ChannelQuery {
  channelId: string;
  channelName: string;
  nameAsRegex: boolean;
  asSelect: boolean;
}

export interface ChannelReferenceQuery extends ChannelQuery {
  channelReference: string;
}

export interface CalculatedChannelQuery {
  name: string;
  channelReferences: ChannelReferenceQuery[] | null;
  expression: string;
}

export interface ChannelDataQuery {
  assetQueries: AssetQuery[] | null;
  runQueries: RunQuery[] | null;
  channelQueries: ChannelQuery[] | null;
  calculatedChannelQueries: CalculatedChannelQuery[] | null;
}

export type EnumDisplay = 'combined' | 'string' | 'value' | 'both' | '';

export const ANNOTATIONS_QUERY = 'annotationsQuery';
export const CHANNEL_VALUES_ANNOTATION = 'channelValues';

export interface KivoQuery extends DataQuery {
  key?: string;
  queryType?: string;
  channelDataQueries: ChannelDataQuery[] | null;
  combineRuns: boolean;
  groupByChannelName: boolean;
  enumDisplay: EnumDisplay;
  skipDownsampling: boolean;
  queryVersion: string;
  annotationType: string;
  annotationFilter: string;
}

export interface KivoJsonData extends DataSourceJsonData {
  url?: string;
  frontendUrl?: string;
  // Refreshes of a range that ends now fetch only what is new (off by default).
  incrementalQuerying?: boolean;
  incrementalQueryOverlapWindow?: string; // such as "10m"; re-fetched for late points
  incrementalQueryCacheSizeMB?: number;
  // Grafana's HTTP settings keys that the backend's client applies.
  timeout?: number;
  tlsAuth?: boolean;
  tlsAuthWithCACert?: boolean;
  tlsSkipVerify?: boolean;
}

export interface KivoSecureJsonData {
  apiKey?: string;
  basicAuthPassword?: string;
}

export const emptyAsset = (): AssetQuery => ({
  assetId: '',
  assetName: '',
  nameAsRegex: false,
  asSelect: false,
  dashboardVariableName: '',
});
export const emptyRun = (): RunQuery => ({ runId: '', runName: '', nameAsRegex: false, asSelect: false });
export const emptyChannel = (): ChannelQuery => ({
  channelId: '',
  channelName: '',
  nameAsRegex: false,
  asSelect: false,
});
export const emptyReference = (ref = ''): ChannelReferenceQuery => ({ ...emptyChannel(), channelReference: ref });
export const emptyCalculated = (): CalculatedChannelQuery => ({
  name: '',
  channelReferences: [emptyReference('$1')],
  expression: '',
});
export const emptyGroup = (): ChannelDataQuery => ({
  assetQueries: [emptyAsset()],
  runQueries: [],
  channelQueries: [emptyChannel()],
  calculatedChannelQueries: [],
});

export const DEFAULT_QUERY: Partial<KivoQuery> = {
  channelDataQueries: [emptyGroup()],
  combineRuns: false,
  groupByChannelName: false,
  enumDisplay: 'combined',
  skipDownsampling: false,
  queryVersion: QUERY_VERSION,
  annotationType: '',
  annotationFilter: '',
};

/**
 * A current data or channel-value query in which nothing is given yet (a new
 * panel): not worth a request whose only answer is an error.
 */
export function selectsNothing(q: KivoQuery): boolean {
  if (q.queryVersion !== QUERY_VERSION || q.annotationType === ANNOTATIONS_QUERY) {
    return false;
  }
  const given = (e: object) => Object.values(e).some((v) => typeof v === 'string' && v !== '');
  return (q.channelDataQueries ?? []).every(
    (g) =>
      !(g.assetQueries ?? []).some(given) &&
      !(g.channelQueries ?? []).some(given) &&
      !(g.calculatedChannelQueries ?? []).some((c) => c.name || c.expression)
  );
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const bool = (v: unknown) => v === true;
function list<T>(v: unknown, item: (x: any) => T): T[] | null {
  return Array.isArray(v) ? v.map((x) => item(x ?? {})) : null;
}

const writeChannel = (c: any): ChannelQuery => ({
  channelId: str(c.channelId),
  channelName: str(c.channelName),
  nameAsRegex: bool(c.nameAsRegex),
  asSelect: bool(c.asSelect),
});

const writeGroup = (g: any): ChannelDataQuery => ({
  assetQueries: list(g.assetQueries, (a) => ({
    assetId: str(a.assetId),
    assetName: str(a.assetName),
    nameAsRegex: bool(a.nameAsRegex),
    asSelect: bool(a.asSelect),
    dashboardVariableName: str(a.dashboardVariableName),
  })),
  runQueries: list(g.runQueries, (r) => ({
    runId: str(r.runId),
    runName: str(r.runName),
    nameAsRegex: bool(r.nameAsRegex),
    asSelect: bool(r.asSelect),
  })),
  channelQueries: list(g.channelQueries, writeChannel),
  calculatedChannelQueries: list(g.calculatedChannelQueries, (c) => ({
    name: str(c.name),
    channelReferences: list(c.channelReferences, (r) => ({
      ...writeChannel(r),
      channelReference: str(r.channelReference),
    })),
    expression: str(c.expression),
  })),
});

/**
 * The document as the backend writes it back: every declared key, in the
 * declared order, nothing else. Grafana's own `datasource` reference is kept
 * last because the panel loses its datasource without it.
 */
export function toWrittenForm(q: any): KivoQuery {
  const out: any = {
    key: str(q.key),
    hide: bool(q.hide),
    queryType: str(q.queryType),
    refId: str(q.refId),
    channelDataQueries: list(q.channelDataQueries, writeGroup),
    combineRuns: bool(q.combineRuns),
    groupByChannelName: bool(q.groupByChannelName),
    enumDisplay: str(q.enumDisplay),
    skipDownsampling: bool(q.skipDownsampling),
    queryVersion: str(q.queryVersion),
    annotationType: str(q.annotationType),
    annotationFilter: str(q.annotationFilter),
  };
  if (q.datasource !== undefined) {
    out.datasource = q.datasource;
  }
  return out;
}
