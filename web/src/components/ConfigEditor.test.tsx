import React, { useState } from 'react';
import { fireEvent, render, screen } from '@testing-library/react';
import { DataSourceSettings } from '@grafana/data';
import { DataSourceSrv, setDataSourceSrv } from '@grafana/runtime';

import { ConfigEditor } from './ConfigEditor';
import { KivoJsonData, KivoSecureJsonData } from '../types';
import { fakeDatasource } from '../testing/fakes';

type Settings = DataSourceSettings<KivoJsonData, KivoSecureJsonData>;

const saved = (over: Partial<Settings> = {}): Settings =>
  ({
    id: 1,
    uid: 'kivo',
    orgId: 1,
    name: 'Kivo',
    type: 'kivo-grafana-datasource',
    typeName: 'Kivo',
    typeLogoUrl: '',
    access: 'proxy',
    url: '',
    user: '',
    basicAuth: false,
    basicAuthUser: '',
    isDefault: false,
    jsonData: {},
    secureJsonFields: { apiKey: true },
    readOnly: false,
    withCredentials: false,
    ...over,
  }) as Settings;

function edit(initial: Settings) {
  let last = initial;
  function Harness() {
    const [options, setOptions] = useState(initial);
    return (
      <ConfigEditor
        options={options}
        onOptionsChange={(o) => {
          last = o;
          setOptions(o);
        }}
      />
    );
  }
  render(<Harness />);
  return () => last;
}

const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });

describe('ConfigEditor', () => {
  it('writes the API URL where the backend reads it, the front-end URL and the HTTP settings', () => {
    const settings = edit(saved());
    type(screen.getByPlaceholderText('https://api.kivo.example'), 'https://kivo.test/api');
    type(screen.getByLabelText(/^Front-end URL/), 'https://app.kivo.test');
    type(screen.getByPlaceholderText('Timeout in seconds'), '12');
    fireEvent.click(screen.getByLabelText('Skip TLS Verify'));
    fireEvent.click(screen.getByLabelText('Basic auth'));
    const s = settings();
    expect(s.url).toBe('https://kivo.test/api');
    expect(s.jsonData).toMatchObject({
      url: 'https://kivo.test/api',
      frontendUrl: 'https://app.kivo.test',
      timeout: 12,
      tlsSkipVerify: true,
    });
    expect(s.basicAuth).toBe(true);
  });

  it('turns incremental refresh on, with its overlap window and cache size', () => {
    const settings = edit(saved());
    expect(screen.queryByLabelText(/^Overlap window/)).toBeNull();
    fireEvent.click(screen.getByLabelText(/^Incremental refresh/));
    type(screen.getByLabelText(/^Overlap window/), '5m');
    type(screen.getByLabelText(/^Cache size/), '64');
    expect(settings().jsonData).toEqual({
      incrementalQuerying: true,
      incrementalQueryOverlapWindow: '5m',
      incrementalQueryCacheSizeMB: 64,
    });
    type(screen.getByLabelText(/^Cache size/), '');
    expect(settings().jsonData).not.toHaveProperty('incrementalQueryCacheSizeMB', expect.anything());
  });

  it.each([
    ['ten minutes', '', /a duration such as/i],
    ['10 m', '', /a duration such as/i],
    ['1h30m', '-5', /from 0 to/i],
    ['90s', '64', null],
  ])('says at the field when the backend cannot read the overlap %j or the cache size %j', (overlap, size, error) => {
    edit(saved({ jsonData: { incrementalQuerying: true } }));
    type(screen.getByLabelText(/^Overlap window/), overlap);
    type(screen.getByLabelText(/^Cache size/), size);
    if (error) {
      expect(screen.getByText(error)).toBeInTheDocument();
    } else {
      expect(screen.queryByText(/a duration such as|from 0 to/i)).toBeNull();
    }
  });

  it.each([
    ['in jsonData only', { jsonData: { url: 'https://json.test' } }, 'https://json.test'],
    ['in both, differently', { url: 'https://top.test', jsonData: { url: 'https://json.test' } }, 'https://json.test'],
    ['at the top level only', { url: 'https://top.test' }, 'https://top.test'],
  ])('shows the URL the backend reads when provisioned %s, and saves it there', (_, over, used) => {
    const settings = edit(saved(over));
    expect(screen.getByPlaceholderText('https://api.kivo.example')).toHaveValue(used);
    expect(settings().jsonData.url).toBe(used);
  });

  it('offers only the HTTP options the backend applies, and writes basic auth and headers where it reads them', () => {
    const settings = edit(saved());
    for (const ignored of [/allowed cookies/i, /with credentials/i, /forward oauth/i]) {
      expect(screen.queryByText(ignored)).toBeNull();
    }
    fireEvent.click(screen.getByLabelText('Basic auth'));
    type(screen.getByLabelText('User'), 'kim');
    type(screen.getByLabelText('Password'), 'pw');
    fireEvent.click(screen.getByLabelText('TLS Client Auth'));
    expect(screen.getByText('TLS/SSL Auth Details')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: /add header/i }));
    type(screen.getByPlaceholderText('X-Custom-Header'), 'X-Team');
    fireEvent.blur(screen.getByPlaceholderText('X-Custom-Header'));
    const s = settings();
    expect([s.basicAuth, s.basicAuthUser, s.secureJsonData?.basicAuthPassword]).toEqual([true, 'kim', 'pw']);
    expect(s.jsonData).toMatchObject({ tlsAuth: true, httpHeaderName1: 'X-Team' });
  });

  it("reloads the lists by emptying the saved datasource's caches, and says when that fails", async () => {
    let fail = false;
    const { ds, post } = fakeDatasource((path) => {
      if (fail) {
        throw { status: 502, data: { message: 'bad gateway' } };
      }
      return path === 'purge-cache' ? {} : undefined;
    });
    const get = jest.fn(async () => ds);
    setDataSourceSrv({ get } as unknown as DataSourceSrv);
    edit(saved());
    fireEvent.click(screen.getByRole('button', { name: /reload lists/i }));
    expect(await screen.findByText('Reloaded.')).toBeInTheDocument();
    expect(get).toHaveBeenCalledWith({ uid: 'kivo' });
    expect(post).toHaveBeenCalledWith('purge-cache', {});
    fail = true;
    fireEvent.click(screen.getByRole('button', { name: /reload lists/i }));
    expect(await screen.findByText('bad gateway')).toBeInTheDocument();
  });

  it('shows a stored API key as configured, and Reset clears it for a new one', () => {
    const settings = edit(saved());
    expect(screen.getByLabelText(/^API key/)).toHaveValue('configured');
    fireEvent.click(screen.getByRole('button', { name: 'Reset' }));
    expect(settings().secureJsonFields.apiKey).toBe(false);
    expect(settings().secureJsonData?.apiKey).toBe('');
    type(screen.getByLabelText(/^API key/), 'k-123');
    expect(settings().secureJsonData).toEqual({ apiKey: 'k-123' });
    expect(JSON.stringify(settings().jsonData)).not.toContain('k-123');
  });
});
