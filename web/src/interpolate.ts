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

// The service's regular expressions are RE2's; these are its metacharacters.
export const escapeRegex = (s: string) => s.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&');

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
  const version: unknown = query.queryVersion;
  if (version === undefined) {
    return interpolateLegacy(query, srv, scopedVars);
  }
  if (version !== '2' && version !== '2.1') {
    // Sent as saved, so that the backend names the version it cannot read.
    return query;
  }
  const r = replacer(srv, scopedVars);
  const one = (text: string) => srv.replace(text, scopedVars);
  const q = toWrittenForm(query);

  // The planner reads no dashboardVariableName (older queries keep their
  // asset's variable there): it goes out as the asset's exact name.
  const asset = (a: AssetQuery): AssetQuery[] =>
    a.assetId
      ? r(a.assetId, false).map((assetId) => ({ ...a, assetId }))
      : a.assetName || !a.dashboardVariableName
        ? r(a.assetName, a.nameAsRegex).map((assetName) => ({ ...a, assetName }))
        : r(a.dashboardVariableName, false).map((assetName) => ({ ...a, assetName, nameAsRegex: false }));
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

/**
 * A query saved before versions existed goes out as saved, its own texts
 * replaced, for the backend's migration to read. Its asset name is a
 * comma-separated list of regular expressions; one that starts with "${" is
 * the asset's variable, whose values are exact names.
 */
function interpolateLegacy(query: any, srv: TemplateSrv, scopedVars: ScopedVars): KivoQuery {
  const r = replacer(srv, scopedVars);
  const text = (f: (s: string) => string) => (v: unknown) => (typeof v === 'string' ? f(v) : v);
  const id = text((s) => srv.replace(s, scopedVars));
  const regex = text((s) => r(s, true)[0]);
  const assetNames = text((s) =>
    s.startsWith('${')
      ? r(s, false)
          .map((name) => `^${escapeRegex(name)}$`)
          .join(',')
      : r(s, true)[0]
  );
  const obj = (v: unknown) => (v && typeof v === 'object' && !Array.isArray(v) ? (v as any) : undefined);
  const each = (v: unknown, f: (x: any) => any) => (Array.isArray(v) ? v.map((x) => (obj(x) ? f(x) : x)) : v);
  const set = (o: any, fields: Record<string, (v: unknown) => unknown>) => {
    const out = { ...o };
    for (const [k, f] of Object.entries(fields)) {
      if (k in out) {
        out[k] = f(out[k]);
      }
    }
    return out;
  };
  const channel = { channelId: id, channelIdentifier: regex };
  return set(query, {
    queries: (v) =>
      each(v, (s) => set(s, { ...channel, assetId: id, assetName: assetNames, runId: id, runName: regex })),
    calculatedChannelQuery: (v) =>
      obj(v)
        ? set(v, {
            asset: (a) => (obj(a) ? set(a, { assetId: id, assetName: assetNames }) : a),
            channelReferences: (refs) => each(refs, (x) => set(x, channel)),
          })
        : v,
    runId: id,
    runName: regex,
    annotationFilter: id,
  });
}
