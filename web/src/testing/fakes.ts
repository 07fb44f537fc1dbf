// Stand-ins for what Grafana provides at run time: its template service and
// a datasource whose resource calls the test answers.
import { DataSourceInstanceSettings, PluginType, ScopedVars } from '@grafana/data';
import { TemplateSrv } from '@grafana/runtime';

import { KivoDataSource } from '../datasource';
import { KivoJsonData } from '../types';

const escapeRegex = (s: string) => s.replace(/[\\^$*+?.()|[\]{}\/]/g, '\\$&');

// Grafana's replace(): $name and ${name}, with the formats the plugin uses.
export function fakeTemplateSrv(vars: Record<string, string | string[]>): TemplateSrv {
  const replace = (text = '', scoped?: ScopedVars, format?: string | Function) =>
    text.replace(/\$(\w+)|\$\{(\w+)\}/g, (m: string, a?: string, b?: string) => {
      const v = scoped?.[(a ?? b)!]?.value ?? vars[(a ?? b)!];
      if (v === undefined) {
        return m;
      }
      if (typeof format === 'function') {
        return format(v);
      }
      const all = Array.isArray(v) ? v : [v];
      if (format === 'regex') {
        return all.length > 1 ? `(${all.map(escapeRegex).join('|')})` : escapeRegex(all[0]);
      }
      if (format === 'csv') {
        return all.join(',');
      }
      return all.length > 1 ? `{${all.join(',')}}` : all[0];
    });
  return {
    replace,
    getVariables: () => [],
    containsTemplate: (t?: string) => !!t && /\$/.test(t),
    updateTimeRange: () => {},
  } as unknown as TemplateSrv;
}

export type ResourceAnswer = (path: string, arg: any) => unknown;

// A real KivoDataSource whose resource calls go to `answer` (which may throw).
export function fakeDatasource(answer: ResourceAnswer = () => ({})) {
  const settings = {
    id: 1,
    uid: 'kivo',
    type: 'kivo-grafana-datasource',
    name: 'Kivo',
    access: 'proxy',
    readOnly: false,
    jsonData: {},
    meta: {
      id: 'kivo-grafana-datasource',
      name: 'Kivo',
      type: PluginType.datasource,
      module: '',
      baseUrl: '',
      info: {},
    },
  } as unknown as DataSourceInstanceSettings<KivoJsonData>;
  const ds = new KivoDataSource(settings);
  const get = jest.spyOn(ds, 'getResource').mockImplementation(async (p: string, params?: any) => answer(p, params));
  const post = jest.spyOn(ds, 'postResource').mockImplementation(async (p: string, body?: any) => answer(p, body));
  return { ds, get, post };
}
