// The datasource settings: the service's API URL, the front end's URL, the
// API key (stored encrypted by Grafana, never shown again), the HTTP settings
// the backend's client applies, and incremental refresh, which the backend
// reads when the datasource is loaded.
import React, { useEffect, useState } from 'react';
import {
  Alert,
  Button,
  CustomHeadersSettings,
  Field,
  InlineField,
  InlineSwitch,
  Input,
  SecretInput,
  Switch,
  TLSAuthSettings,
} from '@grafana/ui';
import { DataSourcePluginOptionsEditorProps, DataSourceSettings } from '@grafana/data';
import { getDataSourceSrv } from '@grafana/runtime';

import type { KivoDataSource } from '../datasource';
import { KivoJsonData, KivoSecureJsonData } from '../types';

type Props = DataSourcePluginOptionsEditorProps<KivoJsonData, KivoSecureJsonData>;

const LABEL_WIDTH = 26;

// What the backend reads; anything else it ignores with a line in its log.
const OVERLAP = /^(\d+(ms|s|m|h|d|w))+$/;
const MAX_CACHE_MB = 1 << 20;
function overlapError(v?: string) {
  return v && !OVERLAP.test(v) ? 'A duration such as 90s, 10m or 1h30m (units ms, s, m, h, d, w)' : '';
}
function cacheSizeError(v?: number) {
  return v !== undefined && !(v >= 0 && v <= MAX_CACHE_MB) ? `From 0 to ${MAX_CACHE_MB} MB` : '';
}

export function ConfigEditor({ options, onOptionsChange }: Props) {
  const { jsonData, secureJsonFields, secureJsonData } = options;
  // The backend reads jsonData.url. One provisioned with the top-level url
  // only is written through, so that saving the page makes it work; the
  // top-level one is kept equal for Grafana's own pages.
  const url = jsonData.url || options.url || '';
  useEffect(() => {
    if (!jsonData.url && options.url) {
      onOptionsChange({ ...options, jsonData: { ...jsonData, url: options.url } });
    }
  }, [jsonData, options, onOptionsChange]);

  const setJsonData = (patch: Partial<KivoJsonData>) =>
    onOptionsChange({ ...options, jsonData: { ...jsonData, ...patch } });
  const setSecure = (key: keyof KivoSecureJsonData, value: string, configured?: boolean) =>
    onOptionsChange({
      ...options,
      secureJsonData: { ...secureJsonData, [key]: value },
      secureJsonFields: configured === undefined ? secureJsonFields : { ...secureJsonFields, [key]: configured },
    });
  const onChange = onOptionsChange as (s: DataSourceSettings<any, any>) => void;
  const flag = (label: string, id: string, value: boolean | undefined, set: (v: boolean) => void, tooltip?: string) => (
    <InlineField label={label} labelWidth={LABEL_WIDTH} tooltip={tooltip} disabled={options.readOnly}>
      <InlineSwitch id={id} value={Boolean(value)} onChange={(e) => set(e.currentTarget.checked)} />
    </InlineField>
  );

  return (
    <div>
      <h3 className="page-heading">HTTP</h3>
      <Field label="URL" description="The Kivo API, as the Grafana server reaches it." disabled={options.readOnly}>
        <Input
          id="kivo-url"
          width={40}
          value={url}
          placeholder="https://api.kivo.example"
          onChange={(e) => {
            const next = e.currentTarget.value;
            onOptionsChange({ ...options, url: next, jsonData: { ...jsonData, url: next } });
          }}
        />
      </Field>
      <Field
        label="Timeout"
        description="Of each call to the service, in seconds (default 30)."
        disabled={options.readOnly}
      >
        <Input
          id="kivo-timeout"
          type="number"
          width={40}
          min={0}
          value={jsonData.timeout ?? ''}
          placeholder="Timeout in seconds"
          onChange={(e) => {
            const v = e.currentTarget.value;
            setJsonData({ timeout: v === '' ? undefined : Number(v) });
          }}
        />
      </Field>

      <h3 className="page-heading">Auth</h3>
      {flag('Basic auth', 'kivo-basic-auth', options.basicAuth, (v) => onOptionsChange({ ...options, basicAuth: v }))}
      {flag('TLS Client Auth', 'kivo-tls-auth', jsonData.tlsAuth, (v) => setJsonData({ tlsAuth: v }))}
      {flag(
        'With CA Cert',
        'kivo-tls-ca',
        jsonData.tlsAuthWithCACert,
        (v) => setJsonData({ tlsAuthWithCACert: v }),
        'Needed for verifying self-signed TLS certificates'
      )}
      {flag('Skip TLS Verify', 'kivo-tls-skip-verify', jsonData.tlsSkipVerify, (v) =>
        setJsonData({ tlsSkipVerify: v })
      )}
      {options.basicAuth && (
        <>
          <h4>Basic auth details</h4>
          <Field label="User" disabled={options.readOnly}>
            <Input
              id="kivo-basic-user"
              width={40}
              value={options.basicAuthUser}
              placeholder="user"
              onChange={(e) => onOptionsChange({ ...options, basicAuthUser: e.currentTarget.value })}
            />
          </Field>
          <Field label="Password" disabled={options.readOnly}>
            <SecretInput
              id="kivo-basic-password"
              width={40}
              isConfigured={Boolean(secureJsonFields?.basicAuthPassword)}
              value={secureJsonData?.basicAuthPassword ?? ''}
              placeholder="Password"
              onChange={(e) => setSecure('basicAuthPassword', e.currentTarget.value)}
              onReset={() => setSecure('basicAuthPassword', '', false)}
            />
          </Field>
        </>
      )}
      {(jsonData.tlsAuth || jsonData.tlsAuthWithCACert) && (
        <TLSAuthSettings dataSourceConfig={options} onChange={onChange} />
      )}
      <CustomHeadersSettings dataSourceConfig={options} onChange={onChange} />

      <h3 className="page-heading">Kivo</h3>
      <Field label="API key" description="Sent to the service with every request; stored encrypted.">
        <SecretInput
          id="kivo-api-key"
          width={40}
          isConfigured={Boolean(secureJsonFields?.apiKey)}
          value={secureJsonData?.apiKey ?? ''}
          placeholder="API key"
          onChange={(e) => setSecure('apiKey', e.currentTarget.value)}
          onReset={() => setSecure('apiKey', '', false)}
        />
      </Field>
      <Field label="Front-end URL" description="Where the Kivo web application is, for links from Grafana.">
        <Input
          id="kivo-frontend-url"
          width={40}
          value={jsonData.frontendUrl ?? ''}
          placeholder="https://app.kivo.example"
          onChange={(e) => setJsonData({ frontendUrl: e.currentTarget.value })}
        />
      </Field>
      <ReloadLists uid={options.uid} />

      <h3 className="page-heading">Incremental refresh</h3>
      <Field
        label="Incremental refresh"
        description={
          'Keep recent series and, when a dashboard refreshes a range that ends now, fetch only from the previous ' +
          'end less the overlap window. Assumes the service down-samples in intervals aligned to the Unix epoch.'
        }
      >
        <Switch
          id="kivo-incremental"
          value={Boolean(jsonData.incrementalQuerying)}
          onChange={(e) => setJsonData({ incrementalQuerying: e.currentTarget.checked })}
        />
      </Field>
      {jsonData.incrementalQuerying && (
        <>
          <Field
            label="Overlap window"
            description="Fetched again on every refresh, for points that arrive late."
            invalid={!!overlapError(jsonData.incrementalQueryOverlapWindow)}
            error={overlapError(jsonData.incrementalQueryOverlapWindow)}
          >
            <Input
              id="kivo-incremental-overlap"
              width={20}
              value={jsonData.incrementalQueryOverlapWindow ?? ''}
              placeholder="10m"
              onChange={(e) => setJsonData({ incrementalQueryOverlapWindow: e.currentTarget.value })}
            />
          </Field>
          <Field
            label="Cache size (MB)"
            description="For all kept series of this datasource; the oldest go first."
            invalid={!!cacheSizeError(jsonData.incrementalQueryCacheSizeMB)}
            error={cacheSizeError(jsonData.incrementalQueryCacheSizeMB)}
          >
            <Input
              id="kivo-incremental-size"
              width={20}
              type="number"
              min={0}
              value={jsonData.incrementalQueryCacheSizeMB ?? ''}
              placeholder="128"
              onChange={(e) => {
                const v = e.currentTarget.value;
                setJsonData({ incrementalQueryCacheSizeMB: v === '' ? undefined : Number(v) });
              }}
            />
          </Field>
        </>
      )}
    </div>
  );
}

// The saved datasource's caches: names and IDs looked up, series kept for
// incremental refresh. Emptied so that lists show what the service has now.
function ReloadLists({ uid }: { uid: string }) {
  const [state, setState] = useState<{ busy?: boolean; done?: boolean; error?: string }>({});
  const reload = async () => {
    setState({ busy: true });
    try {
      const ds = (await getDataSourceSrv().get({ uid })) as KivoDataSource;
      await ds.purgeCache();
      setState({ done: true });
    } catch (e) {
      // Grafana's fetch rejects with { data: { message } }, not an Error.
      setState({ error: String((e as any)?.data?.message ?? (e as any)?.message ?? e) });
    }
  };
  return (
    <Field
      label="Cached lists"
      description="Assets, runs and channels looked up by name are kept for a while, and so are the series of incremental refresh. Reload to see what the service has now."
    >
      <div>
        <Button type="button" variant="secondary" icon="sync" disabled={state.busy} onClick={reload}>
          Reload lists
        </Button>
        {state.done && <span style={{ marginLeft: 8 }}>Reloaded.</span>}
        {state.error && (
          <Alert severity="error" title="Reload failed">
            {state.error}
          </Alert>
        )}
      </div>
    </Field>
  );
}
