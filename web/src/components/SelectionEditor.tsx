// The selection groups of a query: assets, runs, channels and calculated
// channels. Each group is planned on its own by the backend.
import React from 'react';
import { Button, InlineField, InlineFieldRow, Input } from '@grafana/ui';
import { SelectableValue } from '@grafana/data';
import { getTemplateSrv } from '@grafana/runtime';

import type { KivoDataSource } from '../datasource';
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
import { EntryMode, EntryRow } from './EntryRow';
import { Stack } from './Layout';

interface Props {
  datasource: KivoDataSource;
  groups: ChannelDataQuery[] | null;
  onChange: (groups: ChannelDataQuery[]) => void;
}

const modeOf = (e: { asSelect: boolean; nameAsRegex: boolean }, id: string): EntryMode =>
  e.asSelect || id ? 'pick' : e.nameAsRegex ? 'regex' : 'name';

// Assets and runs picked from the list are stored by ID.
function assetFrom(mode: EntryMode, value: string): AssetQuery {
  return mode === 'pick'
    ? {
        ...emptyAsset(),
        assetId: value,
        asSelect: true,
        dashboardVariableName: value.startsWith('$') ? value.slice(1) : '',
      }
    : { ...emptyAsset(), assetName: value, nameAsRegex: mode === 'regex' };
}
function runFrom(mode: EntryMode, value: string): RunQuery {
  return mode === 'pick'
    ? { ...emptyRun(), runId: value, asSelect: true }
    : { ...emptyRun(), runName: value, nameAsRegex: mode === 'regex' };
}
// A channel picked from the list is stored by name: its ID differs between
// assets, its name does not.
function channelFrom(mode: EntryMode, value: string): ChannelQuery {
  return { ...emptyChannel(), channelName: value, asSelect: mode === 'pick', nameAsRegex: mode === 'regex' };
}

const replaced = (s: string) => getTemplateSrv().replace(s);

// The asset IDs a group names: picked ones directly, exact names looked up.
async function groupAssetIds(ds: KivoDataSource, g: ChannelDataQuery): Promise<string[]> {
  const assets = g.assetQueries ?? [];
  const ids = assets.filter((a) => a.assetId).map((a) => replaced(a.assetId));
  const names = assets.filter((a) => !a.assetId && a.assetName && !a.nameAsRegex).map((a) => replaced(a.assetName));
  return [...ids, ...(await ds.assetIdsByName(names))];
}

export function SelectionEditor({ datasource, groups, onChange }: Props) {
  const list = groups ?? [];
  const setGroup = (i: number, g: ChannelDataQuery) => onChange(list.map((x, j) => (j === i ? g : x)));

  return (
    <Stack direction="column" gap={2}>
      {list.map((g, gi) => {
        const p = `g${gi}`;
        const assets = g.assetQueries ?? [];
        const runs = g.runQueries ?? [];
        const channels = g.channelQueries ?? [];
        const calcs = g.calculatedChannelQueries ?? [];
        const set = <K extends keyof ChannelDataQuery>(k: K, v: ChannelDataQuery[K]) => setGroup(gi, { ...g, [k]: v });

        const loadAssets = async (): Promise<Array<SelectableValue<string>>> =>
          (await datasource.listAssets()).map((a) => ({ label: a.name, value: a.assetId, description: a.assetId }));
        const loadRuns = async (): Promise<Array<SelectableValue<string>>> => {
          const ids = await groupAssetIds(datasource, g);
          return (await datasource.listRuns(ids)).map((r) => ({ label: r.name, value: r.runId, description: r.runId }));
        };
        const loadChannels = async (): Promise<Array<SelectableValue<string>>> => {
          const ids = await groupAssetIds(datasource, g);
          const found = ids.length ? await datasource.listChannels(ids) : [];
          const byName = new Map(found.map((c) => [c.name, c]));
          return [...byName.values()].map((c) => ({ label: c.name, value: c.name, description: c.unit || c.dataType }));
        };

        return (
          <div key={gi} data-testid={`group-${gi}`}>
            <Stack direction="column" gap={0.5}>
              {assets.map((a, i) => (
                <EntryRow
                  key={`a${i}`}
                  id={`${p}-asset-${i}`}
                  label="Asset"
                  mode={modeOf(a, a.assetId)}
                  value={a.assetId || a.assetName}
                  loadOptions={loadAssets}
                  onChange={(m, v) =>
                    set(
                      'assetQueries',
                      assets.map((x, j) => (j === i ? assetFrom(m, v) : x))
                    )
                  }
                  onRemove={() =>
                    set(
                      'assetQueries',
                      assets.filter((_, j) => j !== i)
                    )
                  }
                />
              ))}
              {runs.map((r, i) => (
                <EntryRow
                  key={`r${i}`}
                  id={`${p}-run-${i}`}
                  label="Run"
                  mode={modeOf(r, r.runId)}
                  value={r.runId || r.runName}
                  loadOptions={loadRuns}
                  onChange={(m, v) =>
                    set(
                      'runQueries',
                      runs.map((x, j) => (j === i ? runFrom(m, v) : x))
                    )
                  }
                  onRemove={() =>
                    set(
                      'runQueries',
                      runs.filter((_, j) => j !== i)
                    )
                  }
                />
              ))}
              {channels.map((c, i) => (
                <EntryRow
                  key={`c${i}`}
                  id={`${p}-channel-${i}`}
                  label="Channel"
                  mode={modeOf(c, c.channelId)}
                  value={c.channelName || c.channelId}
                  loadOptions={loadChannels}
                  onChange={(m, v) =>
                    set(
                      'channelQueries',
                      channels.map((x, j) => (j === i ? channelFrom(m, v) : x))
                    )
                  }
                  onRemove={() =>
                    set(
                      'channelQueries',
                      channels.filter((_, j) => j !== i)
                    )
                  }
                />
              ))}
              {calcs.map((c, i) => (
                <CalculatedEditor
                  key={`k${i}`}
                  id={`${p}-calc-${i}`}
                  value={c}
                  loadChannels={loadChannels}
                  onChange={(v) =>
                    set(
                      'calculatedChannelQueries',
                      calcs.map((x, j) => (j === i ? v : x))
                    )
                  }
                  onRemove={() =>
                    set(
                      'calculatedChannelQueries',
                      calcs.filter((_, j) => j !== i)
                    )
                  }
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
                <Button
                  size="sm"
                  variant="secondary"
                  icon="plus"
                  onClick={() => set('runQueries', [...runs, emptyRun()])}
                >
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
                <Button
                  size="sm"
                  variant="destructive"
                  fill="text"
                  onClick={() => onChange(list.filter((_, j) => j !== gi))}
                >
                  Remove group
                </Button>
              </Stack>
            </Stack>
          </div>
        );
      })}
      <div>
        <Button size="sm" variant="secondary" icon="plus" onClick={() => onChange([...list, emptyGroup()])}>
          Selection group
        </Button>
      </div>
    </Stack>
  );
}

interface CalcProps {
  id: string;
  value: CalculatedChannelQuery;
  onChange: (v: CalculatedChannelQuery) => void;
  onRemove: () => void;
  loadChannels: () => Promise<Array<SelectableValue<string>>>;
}

function CalculatedEditor({ id, value, onChange, onRemove, loadChannels }: CalcProps) {
  const refs = value.channelReferences ?? [];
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
          />
        </InlineField>
        <InlineField label="Expression" grow htmlFor={`${id}-expr`}>
          <Input
            id={`${id}-expr`}
            aria-label="Expression"
            value={value.expression}
            placeholder="$1 * 2 + $2"
            onChange={(e) => onChange({ ...value, expression: e.currentTarget.value })}
          />
        </InlineField>
        <Button variant="secondary" icon="trash-alt" aria-label="Remove calculated channel" onClick={onRemove} />
      </InlineFieldRow>
      {refs.map((r, i) => (
        <InlineFieldRow key={i}>
          <InlineField label="Reference" labelWidth={12} htmlFor={`${id}-ref-${i}`}>
            <Input
              id={`${id}-ref-${i}`}
              aria-label="Reference"
              width={8}
              value={r.channelReference}
              onChange={(e) => setRef(i, { ...r, channelReference: e.currentTarget.value })}
            />
          </InlineField>
          <EntryRow
            id={`${id}-refch-${i}`}
            label="Input"
            mode={modeOf(r, r.channelId)}
            value={r.channelName || r.channelId}
            loadOptions={loadChannels}
            onChange={(m, v) => setRef(i, { ...channelFrom(m, v), channelReference: r.channelReference })}
            onRemove={() => onChange({ ...value, channelReferences: refs.filter((_, j) => j !== i) })}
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
