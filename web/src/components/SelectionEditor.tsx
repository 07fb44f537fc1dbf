// The selection groups of a query: assets, runs, channels and calculated
// channels. Each group is planned on its own by the backend.
import React, { useCallback, useEffect, useState } from 'react';
import { Button, InlineField, InlineFieldRow, Input } from '@grafana/ui';
import { SelectableValue } from '@grafana/data';

import type { KivoDataSource } from '../datasource';
import { groupAssetIds, namesOfIds, searchAssets, searchChannels, searchRuns } from '../lists';
import {
  AssetQuery,
  CalculatedChannelQuery,
  ChannelDataQuery,
  ChannelQuery,
  ChannelReferenceQuery,
  RunQuery,
  emptyAsset,
  emptyCalculated,
  emptyChannel,
  emptyGroup,
  emptyReference,
  emptyRun,
} from '../types';
import { calculatedErrors } from '../validation';
import { Entry, EntryMode, EntryRow } from './EntryRow';
import { Stack } from './Layout';
import { useRowKeys } from './useRowKeys';

interface Props {
  datasource: KivoDataSource;
  groups: ChannelDataQuery[] | null;
  onChange: (groups: ChannelDataQuery[]) => void;
  onCommit: () => void;
}

const modeOf = (e: { asSelect: boolean; nameAsRegex: boolean }, id: string): EntryMode =>
  e.asSelect || id ? 'pick' : e.nameAsRegex ? 'regex' : 'name';

// An asset saved with only its dashboard variable is edited as that name.
const assetEntry = (a: AssetQuery): Entry => ({
  mode: modeOf(a, a.assetId),
  id: a.assetId,
  name: a.assetName || a.dashboardVariableName,
});
const assetFrom = (e: Entry): AssetQuery => ({
  ...emptyAsset(),
  assetId: e.id,
  assetName: e.name,
  nameAsRegex: e.mode === 'regex',
  asSelect: e.mode === 'pick',
});
const runEntry = (r: RunQuery): Entry => ({ mode: modeOf(r, r.runId), id: r.runId, name: r.runName });
const runFrom = (e: Entry): RunQuery => ({
  runId: e.id,
  runName: e.name,
  nameAsRegex: e.mode === 'regex',
  asSelect: e.mode === 'pick',
});
const channelEntry = (c: ChannelQuery): Entry => ({
  mode: modeOf(c, c.channelId),
  id: c.channelId,
  name: c.channelName,
});
const channelFrom = (e: Entry): ChannelQuery => ({
  channelId: e.id,
  channelName: e.name,
  nameAsRegex: e.mode === 'regex',
  asSelect: e.mode === 'pick',
});

type Names = { nameOf: (id: string) => string | undefined; onNames: (o: Array<SelectableValue<string>>) => void };

// Names of the saved asset and run IDs, asked once when the editor opens,
// and of every ID listed since.
function useNames(datasource: KivoDataSource, groups: ChannelDataQuery[]): Names {
  const [names, setNames] = useState<Record<string, string>>({});
  const add = useCallback((more: Record<string, string>) => setNames((n) => ({ ...n, ...more })), []);
  useEffect(() => {
    const saved = (ids: string[]) => [...new Set(ids.filter((id) => id && !id.includes('$')))];
    const assetIds = saved(groups.flatMap((g) => (g.assetQueries ?? []).map((a) => a.assetId)));
    const runIds = saved(groups.flatMap((g) => (g.runQueries ?? []).map((r) => r.runId)));
    if (assetIds.length || runIds.length) {
      namesOfIds(datasource, assetIds, runIds).then(add, () => {});
    }
    // Only the IDs the editor opens with; later ones come with their lists.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [datasource]);
  return {
    nameOf: (id) => names[id],
    onNames: (options) => add(Object.fromEntries(options.map((o) => [o.value!, o.label!]))),
  };
}

export function SelectionEditor({ datasource, groups, onChange, onCommit }: Props) {
  const list = groups ?? [];
  const rows = useRowKeys();
  const names = useNames(datasource, list);
  return (
    <Stack direction="column" gap={2}>
      {list.map((g, gi) => (
        <GroupEditor
          key={rows.key('groups', gi)}
          index={gi}
          datasource={datasource}
          group={g}
          names={names}
          onChange={(v) => onChange(list.map((x, j) => (j === gi ? v : x)))}
          onCommit={onCommit}
          onRemove={() => {
            rows.remove('groups', gi);
            onChange(list.filter((_, j) => j !== gi));
            onCommit();
          }}
        />
      ))}
      <div>
        <Button size="sm" variant="secondary" icon="plus" onClick={() => onChange([...list, emptyGroup()])}>
          Selection group
        </Button>
      </div>
    </Stack>
  );
}

interface GroupProps {
  index: number;
  datasource: KivoDataSource;
  group: ChannelDataQuery;
  names: Names;
  onChange: (g: ChannelDataQuery) => void;
  onCommit: () => void;
  onRemove: () => void;
}

function GroupEditor({ index, datasource, group: g, names, onChange, onCommit, onRemove }: GroupProps) {
  const rows = useRowKeys();
  const p = `g${index}`;
  const set = <K extends keyof ChannelDataQuery>(k: K, v: ChannelDataQuery[K]) => onChange({ ...g, [k]: v });

  // One list of entries of the group, edited row by row.
  function entries<T>(key: 'assetQueries' | 'runQueries' | 'channelQueries', items: T[]) {
    return {
      set: (i: number, v: T) => set(key, items.map((x, j) => (j === i ? v : x)) as any),
      remove: (i: number) => {
        rows.remove(key, i);
        set(key, items.filter((_, j) => j !== i) as any);
        onCommit();
      },
    };
  }
  const assets = g.assetQueries ?? [];
  const runs = g.runQueries ?? [];
  const channels = g.channelQueries ?? [];
  const calcs = g.calculatedChannelQueries ?? [];
  const assetRows = entries('assetQueries', assets);
  const runRows = entries('runQueries', runs);
  const channelRows = entries('channelQueries', channels);

  const findAssets = (text: string) => searchAssets(datasource, text);
  const findRuns = async (text: string) => searchRuns(datasource, await groupAssetIds(datasource, g), text);
  const findChannels = async (text: string) => searchChannels(datasource, await groupAssetIds(datasource, g), text);
  const common = { onCommit, ...names };

  return (
    <div data-testid={`group-${index}`}>
      <Stack direction="column" gap={0.5}>
        {assets.map((a, i) => (
          <EntryRow
            key={rows.key('assetQueries', i)}
            id={`${p}-asset-${i}`}
            label="Asset"
            entry={assetEntry(a)}
            search={findAssets}
            byId
            onChange={(e) => assetRows.set(i, assetFrom(e))}
            onRemove={() => assetRows.remove(i)}
            {...common}
          />
        ))}
        {runs.map((r, i) => (
          <EntryRow
            key={rows.key('runQueries', i)}
            id={`${p}-run-${i}`}
            label="Run"
            entry={runEntry(r)}
            search={findRuns}
            byId
            onChange={(e) => runRows.set(i, runFrom(e))}
            onRemove={() => runRows.remove(i)}
            {...common}
          />
        ))}
        {channels.map((c, i) => (
          <EntryRow
            key={rows.key('channelQueries', i)}
            id={`${p}-channel-${i}`}
            label="Channel"
            entry={channelEntry(c)}
            search={findChannels}
            byId={false}
            onChange={(e) => channelRows.set(i, channelFrom(e))}
            onRemove={() => channelRows.remove(i)}
            {...common}
          />
        ))}
        {calcs.map((c, i) => (
          <CalculatedEditor
            key={rows.key('calculatedChannelQueries', i)}
            id={`${p}-calc-${i}`}
            value={c}
            search={findChannels}
            names={names}
            onCommit={onCommit}
            onChange={(v) =>
              set(
                'calculatedChannelQueries',
                calcs.map((x, j) => (j === i ? v : x))
              )
            }
            onRemove={() => {
              rows.remove('calculatedChannelQueries', i);
              set(
                'calculatedChannelQueries',
                calcs.filter((_, j) => j !== i)
              );
              onCommit();
            }}
          />
        ))}
        <Stack direction="row" gap={1}>
          <Button
            size="sm"
            variant="secondary"
            icon="plus"
            onClick={() => set('assetQueries', [...assets, emptyAsset()])}
          >
            Asset
          </Button>
          <Button size="sm" variant="secondary" icon="plus" onClick={() => set('runQueries', [...runs, emptyRun()])}>
            Run
          </Button>
          <Button
            size="sm"
            variant="secondary"
            icon="plus"
            onClick={() => set('channelQueries', [...channels, emptyChannel()])}
          >
            Channel
          </Button>
          <Button
            size="sm"
            variant="secondary"
            icon="plus"
            onClick={() => set('calculatedChannelQueries', [...calcs, emptyCalculated()])}
          >
            Calculated channel
          </Button>
          <Button size="sm" variant="destructive" fill="text" onClick={onRemove}>
            Remove group
          </Button>
        </Stack>
      </Stack>
    </div>
  );
}

interface CalcProps {
  id: string;
  value: CalculatedChannelQuery;
  onChange: (v: CalculatedChannelQuery) => void;
  onCommit: () => void;
  onRemove: () => void;
  search: (text: string) => ReturnType<typeof searchChannels>;
  names: Names;
}

function CalculatedEditor({ id, value, onChange, onCommit, onRemove, search, names }: CalcProps) {
  const rows = useRowKeys();
  const refs = value.channelReferences ?? [];
  const errors = calculatedErrors(value);
  const setRef = (i: number, r: ChannelReferenceQuery) =>
    onChange({ ...value, channelReferences: refs.map((x, j) => (j === i ? r : x)) });
  return (
    <Stack direction="column" gap={0.5}>
      <InlineFieldRow>
        <InlineField label="Calculated" labelWidth={12} htmlFor={`${id}-name`}>
          <Input
            id={`${id}-name`}
            aria-label="Calculated channel name"
            width={24}
            value={value.name}
            placeholder="name"
            onChange={(e) => onChange({ ...value, name: e.currentTarget.value })}
            onBlur={onCommit}
          />
        </InlineField>
        <InlineField
          label="Expression"
          grow
          htmlFor={`${id}-expr`}
          invalid={!!errors.expression}
          error={errors.expression}
        >
          <Input
            id={`${id}-expr`}
            aria-label="Expression"
            value={value.expression}
            placeholder="$1 * 2 + $2"
            onChange={(e) => onChange({ ...value, expression: e.currentTarget.value })}
            onBlur={onCommit}
          />
        </InlineField>
        <Button variant="secondary" icon="trash-alt" aria-label="Remove calculated channel" onClick={onRemove} />
      </InlineFieldRow>
      {refs.map((r, i) => (
        <InlineFieldRow key={rows.key('refs', i)}>
          <InlineField
            label="Reference"
            labelWidth={12}
            htmlFor={`${id}-ref-${i}`}
            invalid={!!errors.references[i]}
            error={errors.references[i]}
          >
            <Input
              id={`${id}-ref-${i}`}
              aria-label="Reference"
              width={8}
              value={r.channelReference}
              onChange={(e) => setRef(i, { ...r, channelReference: e.currentTarget.value })}
              onBlur={onCommit}
            />
          </InlineField>
          <EntryRow
            id={`${id}-refch-${i}`}
            label="Input"
            entry={channelEntry(r)}
            search={search}
            byId={false}
            error={errors.inputs[i]}
            onChange={(e) => setRef(i, { ...channelFrom(e), channelReference: r.channelReference })}
            onCommit={onCommit}
            onRemove={() => {
              rows.remove('refs', i);
              onChange({ ...value, channelReferences: refs.filter((_, j) => j !== i) });
              onCommit();
            }}
            {...names}
          />
        </InlineFieldRow>
      ))}
      <div>
        <Button
          size="sm"
          variant="secondary"
          icon="plus"
          onClick={() => onChange({ ...value, channelReferences: [...refs, emptyReference(`$${refs.length + 1}`)] })}
        >
          Input
        </Button>
      </div>
    </Stack>
  );
}
