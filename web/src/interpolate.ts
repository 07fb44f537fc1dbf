// Dashboard variables in names, IDs and filters are replaced in the browser,
// before the query reaches the backend (which knows nothing of them).
import { ScopedVars } from '@grafana/data';
import { TemplateSrv } from '@grafana/runtime';
import {
  AssetQuery,
  CalculatedChannelQuery,
  ChannelDataQuery,
  ChannelQuery,
  KivoQuery,
  RunQuery,
  toWrittenForm,
} from './types';

const SEP = '\u0000';

type Replace = (text: string, regex: boolean) => string[];

function replacer(srv: TemplateSrv, scopedVars: ScopedVars): Replace {
  return (text, regex) => {
    if (!text) {
      return [text];
    }
    if (regex) {
      // Grafana's regex format escapes each value and joins them as (a|b).
      return [srv.replace(text, scopedVars, 'regex')];
    }
    // A multi-value variable in an exact name or ID selects every one of its
    // values: the entry is repeated once per value.
    const joined = srv.replace(text, scopedVars, (v: string | string[]) => (Array.isArray(v) ? v.join(SEP) : v));
    return joined.split(SEP);
  };
}

function expand<T>(items: T[] | null, each: (item: T) => T[]): T[] | null {
  return items === null ? null : items.flatMap(each);
}

export function interpolateQuery(query: KivoQuery, srv: TemplateSrv, scopedVars: ScopedVars = {}): KivoQuery {
  const r = replacer(srv, scopedVars);
  const one = (text: string) => srv.replace(text, scopedVars);
  const q = toWrittenForm(query);

  const asset = (a: AssetQuery): AssetQuery[] =>
    a.assetId
      ? r(a.assetId, false).map((assetId) => ({ ...a, assetId }))
      : r(a.assetName, a.nameAsRegex).map((assetName) => ({ ...a, assetName }));
  const run = (x: RunQuery): RunQuery[] =>
    x.runId
      ? r(x.runId, false).map((runId) => ({ ...x, runId }))
      : r(x.runName, x.nameAsRegex).map((runName) => ({ ...x, runName }));
  const channel = <C extends ChannelQuery>(c: C): C[] =>
    c.channelId
      ? r(c.channelId, false).map((channelId) => ({ ...c, channelId }))
      : r(c.channelName, c.nameAsRegex).map((channelName) => ({ ...c, channelName }));
  // A reference is one input of an expression, so it takes one value only.
  const calculated = (c: CalculatedChannelQuery): CalculatedChannelQuery => ({
    name: one(c.name),
    channelReferences:
      c.channelReferences &&
      c.channelReferences.map((ref) => ({
        ...ref,
        channelId: one(ref.channelId),
        channelName: ref.nameAsRegex ? srv.replace(ref.channelName, scopedVars, 'regex') : one(ref.channelName),
      })),
    expression: c.expression,
  });

  const group = (g: ChannelDataQuery): ChannelDataQuery => ({
    assetQueries: expand(g.assetQueries, asset),
    runQueries: expand(g.runQueries, run),
    channelQueries: expand(g.channelQueries, channel),
    calculatedChannelQueries: g.calculatedChannelQueries && g.calculatedChannelQueries.map(calculated),
  });

  return {
    ...q,
    channelDataQueries: q.channelDataQueries && q.channelDataQueries.map(group),
    annotationFilter: one(q.annotationFilter),
  };
}
