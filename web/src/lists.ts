// What the pickers list: one page of the service's records, searched on the
// server by the text typed, and the names of saved IDs.
import { SelectableValue } from '@grafana/data';
import { getTemplateSrv } from '@grafana/runtime';

import { celIn, celText } from './cel';
import type { KivoDataSource } from './datasource';
import { escapeRegex, interpolateQuery } from './interpolate';
import { ChannelDataQuery, QUERY_VERSION, toWrittenForm } from './types';

// The listing resources answer one page of this many records.
export const PAGE = 200;

export interface Found {
  options: Array<SelectableValue<string>>;
  // More records match than the page holds.
  cut: boolean;
}

const nameContains = (text: string) => `name.matches(${celText(`(?i)${escapeRegex(text)}`)})`;
const all = (...terms: string[]) => terms.filter(Boolean).join(' && ');

export async function searchAssets(ds: KivoDataSource, text: string): Promise<Found> {
  // One more than a page tells whether the list is cut.
  const params: Record<string, string> = { limit: String(PAGE + 1) };
  if (text) {
    params.filter = nameContains(text);
  }
  const found = await ds.listAssets(params);
  return {
    options: found.slice(0, PAGE).map((a) => ({ label: a.name, value: a.assetId, description: a.assetId })),
    cut: found.length > PAGE,
  };
}

export async function searchRuns(ds: KivoDataSource, assetIds: string[], text: string): Promise<Found> {
  if (!assetIds.length) {
    return { options: [], cut: false };
  }
  const r = await ds.getResource('runs', {
    filter: all(celIn('asset_id', assetIds), text && nameContains(text)),
    limit: String(PAGE + 1),
  });
  const found: Array<{ runId: string; name: string }> = r?.runs ?? [];
  return {
    options: found.slice(0, PAGE).map((x) => ({ label: x.name, value: x.runId, description: x.runId })),
    cut: found.length > PAGE,
  };
}

// Channels are offered by name: a name is the same channel on every asset.
export async function searchChannels(ds: KivoDataSource, assetIds: string[], text: string): Promise<Found> {
  if (!assetIds.length) {
    return { options: [], cut: false };
  }
  const r = await ds.getResource(
    'channels',
    text
      ? { assetIds, searchTerm: text, limit: String(PAGE + 1) }
      : { assetIds, searchTerm: '.*', isSearchRegexp: 'true', limit: String(PAGE + 1) }
  );
  const records: Array<{ name: string; unit?: string; dataType?: string }> = r?.channels ?? [];
  const byName = new Map(records.slice(0, PAGE).map((c) => [c.name, c]));
  return {
    options: [...byName.values()].map((c) => ({ label: c.name, value: c.name, description: c.unit || c.dataType })),
    cut: records.length > PAGE,
  };
}

/** The IDs of the assets a group selects, its variables replaced as a panel would. */
export async function groupAssetIds(ds: KivoDataSource, g: ChannelDataQuery): Promise<string[]> {
  const q = toWrittenForm({ queryVersion: QUERY_VERSION, channelDataQueries: [g] });
  const assets = interpolateQuery(q, getTemplateSrv()).channelDataQueries![0].assetQueries ?? [];
  const ids = assets.filter((a) => a.assetId).map((a) => a.assetId);
  const named = assets.filter((a) => !a.assetId && a.assetName);
  const exact = named.filter((a) => !a.nameAsRegex).map((a) => a.assetName);
  const regexes = named.filter((a) => a.nameAsRegex).map((a) => `name.matches(${celText(a.assetName)})`);
  const filter = [exact.length ? celIn('name', exact) : '', ...regexes].filter(Boolean).join(' || ');
  const found = filter ? await ds.listAssets({ filter }) : [];
  return [...new Set([...ids, ...found.map((a) => a.assetId)])];
}

/** Names of saved asset and run IDs, one listing call each. */
export async function namesOfIds(ds: KivoDataSource, assetIds: string[], runIds: string[]) {
  const [assets, runs] = await Promise.all([
    assetIds.length ? ds.listAssets({ filter: celIn('asset_id', assetIds), limit: String(assetIds.length) }) : [],
    runIds.length ? ds.getResource('runs', { filter: celIn('run_id', runIds) }).then((r) => r?.runs ?? []) : [],
  ]);
  const names: Record<string, string> = {};
  for (const x of [
    ...assets.map((a) => ({ id: a.assetId, name: a.name })),
    ...runs.map((r: any) => ({ id: r.runId, name: r.name })),
  ]) {
    names[x.id] = x.name;
  }
  return names;
}
