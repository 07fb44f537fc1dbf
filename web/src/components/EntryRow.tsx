// One selection entry (an asset, run or channel): picked from the service's
// list, or typed as an exact name or a regular expression. Dashboard
// variables can be typed in any mode. A value typed into the picker is a
// name, never an ID.
import React, { useEffect, useRef, useState } from 'react';
import { Button, InlineField, InlineFieldRow, Input, RadioButtonGroup, Select } from '@grafana/ui';
import { SelectableValue } from '@grafana/data';

import { escapeRegex } from '../interpolate';
import { Found, PAGE } from '../lists';
import { regexError } from '../validation';

export type EntryMode = 'pick' | 'name' | 'regex';

/** The entry as edited: a picked ID, or a name (exact or a pattern). */
export interface Entry {
  mode: EntryMode;
  id: string;
  name: string;
}

// No descriptions: their tooltips open below the buttons, over the next row.
const modes: Array<SelectableValue<EntryMode>> = [
  { label: 'Pick', value: 'pick' },
  { label: 'Name', value: 'name' },
  { label: 'Regex', value: 'regex' },
];
const modeHelp =
  'Pick: choose from the list, or type a name or $variable. Name: an exact name. Regex: a regular expression on the name.';

export const CUT_NOTE = `first ${PAGE} of more — type to search`;
const SEARCH_DELAY_MS = 300;

// The list is searched on the server; the browser narrows it meanwhile,
// keeping the note that it is cut and the typed value.
const keepNote = (o: any, text: string) =>
  !!o.data?.isDisabled ||
  !!o.data?.__isNew__ ||
  String(o.label ?? '')
    .toLowerCase()
    .includes(text.toLowerCase());

export interface EntryRowProps {
  id: string;
  label: string;
  entry: Entry;
  onChange: (e: Entry) => void;
  // The entry is complete: a good moment to run the query.
  onCommit: () => void;
  onRemove: () => void;
  search: (text: string) => Promise<Found>;
  // The list's values are IDs (assets, runs), not names (channels).
  byId: boolean;
  nameOf: (id: string) => string | undefined;
  onNames: (options: Array<SelectableValue<string>>) => void;
  error?: string;
}

export function errorText(e: any): string {
  if (typeof e?.data === 'string' && e.data) {
    return e.data;
  }
  return e?.data?.message ?? e?.message ?? String(e);
}

/** The entry in another mode, keeping what it named. */
export function switchMode(e: Entry, mode: EntryMode, nameOf: (id: string) => string | undefined): Entry {
  const name = e.mode === 'pick' && e.id ? (nameOf(e.id) ?? '') : e.name;
  if (mode === 'pick') {
    return { mode, id: '', name: e.mode === 'regex' ? '' : name };
  }
  if (mode === 'regex' && e.mode !== 'regex' && name) {
    return { mode, id: '', name: `^${escapeRegex(name)}$` };
  }
  return { mode, id: '', name };
}

export function EntryRow(props: EntryRowProps) {
  const { id, label, entry, onChange, onCommit, onRemove, search, byId, nameOf, onNames } = props;
  const [found, setFound] = useState<Found>({ options: [], cut: false });
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState('');
  const latest = useRef(0);
  const typed = useRef('');
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);

  const load = async (text: string) => {
    const n = ++latest.current;
    setLoading(true);
    setLoadError('');
    try {
      const f = await search(text);
      if (n === latest.current) {
        setFound(f);
        if (byId) {
          onNames(f.options);
        }
      }
    } catch (e) {
      if (n === latest.current) {
        setLoadError(errorText(e));
      }
    } finally {
      if (n === latest.current) {
        setLoading(false);
      }
    }
  };
  const searchSoon = (text: string) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => load(text), SEARCH_DELAY_MS);
  };

  const pick = (v: SelectableValue<string> | null) => {
    const value = v?.value ?? '';
    const listed = !(v as any)?.__isNew__ && found.options.some((o) => o.value === value);
    onChange({ mode: 'pick', id: listed && byId ? value : '', name: listed && byId ? '' : value });
    onCommit();
  };
  const shown = entry.id || entry.name;
  const current = shown ? { label: entry.id ? (nameOf(entry.id) ?? entry.id) : entry.name, value: shown } : null;
  const options = found.cut ? [...found.options, { label: CUT_NOTE, value: '', isDisabled: true }] : found.options;
  const fieldError = loadError || props.error || (entry.mode === 'regex' && entry.name ? regexError(entry.name) : '');

  return (
    <InlineFieldRow>
      <InlineField label={label} labelWidth={12} tooltip={modeHelp}>
        <RadioButtonGroup
          options={modes}
          value={entry.mode}
          onChange={(m) => {
            onChange(switchMode(entry, m!, nameOf));
            onCommit();
          }}
        />
      </InlineField>
      <InlineField invalid={!!fieldError} error={fieldError} grow>
        {entry.mode === 'pick' ? (
          // Combobox, its successor, does not exist in Grafana 10.4.
          // eslint-disable-next-line @typescript-eslint/no-deprecated
          <Select
            inputId={id}
            aria-label={`${label} list`}
            width={40}
            isLoading={loading}
            options={options}
            value={current}
            allowCustomValue
            filterOption={keepNote}
            onOpenMenu={() => load(typed.current)}
            onInputChange={(text, meta) => {
              typed.current = text;
              if (meta.action === 'input-change') {
                searchSoon(text);
              }
            }}
            onChange={pick}
            placeholder="Choose, or type a name or $variable"
          />
        ) : (
          <Input
            id={id}
            aria-label={`${label} ${entry.mode}`}
            width={40}
            value={entry.name}
            placeholder={entry.mode === 'regex' ? '^pump-\\d+$' : 'name or $variable'}
            onChange={(e) => onChange({ ...entry, name: e.currentTarget.value })}
            onBlur={onCommit}
          />
        )}
      </InlineField>
      <Button variant="secondary" icon="trash-alt" aria-label={`Remove ${label}`} onClick={onRemove} />
    </InlineFieldRow>
  );
}
