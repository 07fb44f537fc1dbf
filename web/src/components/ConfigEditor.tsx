// The datasource settings: the service's API URL, the front end's URL, the
// API key (stored encrypted by Grafana, never shown again) and Grafana's
// standard HTTP settings, whose keys the backend's HTTP client reads; and
// incremental refresh, which the backend reads when the datasource is loaded.
import React from 'react';
import { DataSourceHttpSettings, Field, Input, SecretInput, Switch } from '@grafana/ui';
import { DataSourcePluginOptionsEditorProps, DataSourceSettings } from '@grafana/data';

import { KivoJsonData, KivoSecureJsonData } from '../types';

type Props = DataSourcePluginOptionsEditorProps<KivoJsonData, KivoSecureJsonData>;
type Settings = DataSourceSettings<KivoJsonData, KivoSecureJsonData>;

export function ConfigEditor({ options, onOptionsChange }: Props) {
  const { jsonData, secureJsonFields, secureJsonData } = options;
  // The backend reads the API URL from jsonData; the HTTP settings edit the
  // top-level one. Both are kept equal.
  const shown: Settings = { ...options, url: options.url || jsonData.url || '' };

  const onHttpChange = (next: Settings) => onOptionsChange({ ...next, jsonData: { ...next.jsonData, url: next.url } });
  const setJsonData = (patch: Partial<KivoJsonData>) => onOptionsChange({ ...options, jsonData: { ...jsonData, ...patch } });

  return (
    <div>
      {/* Its replacement in @grafana/plugin-ui is not in Grafana 10.4; this one is. */}
      {/* eslint-disable-next-line @typescript-eslint/no-deprecated */}
      <DataSourceHttpSettings
        defaultUrl="https://api.kivo.example"
        dataSourceConfig={shown}
        onChange={onHttpChange}
        showAccessOptions={false}
      />
      <h3 className="page-heading">Kivo</h3>
      <Field label="API key" description="Sent to the service with every request; stored encrypted.">
        <SecretInput
          id="kivo-api-key"
          width={40}
          isConfigured={Boolean(secureJsonFields?.apiKey)}
          value={secureJsonData?.apiKey ?? ''}
          placeholder="API key"
          onChange={(e) =>
            onOptionsChange({
              ...options,
              secureJsonData: { ...secureJsonData, apiKey: e.currentTarget.value },
            })
          }
          onReset={() =>
            onOptionsChange({
              ...options,
              secureJsonFields: { ...secureJsonFields, apiKey: false },
              secureJsonData: { ...secureJsonData, apiKey: '' },
            })
          }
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
          <Field label="Overlap window" description="Fetched again on every refresh, for points that arrive late.">
            <Input
              id="kivo-incremental-overlap"
              width={20}
              value={jsonData.incrementalQueryOverlapWindow ?? ''}
              placeholder="10m"
              onChange={(e) => setJsonData({ incrementalQueryOverlapWindow: e.currentTarget.value })}
            />
          </Field>
          <Field label="Cache size (MB)" description="For all kept series of this datasource; the oldest go first.">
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
