// The datasource settings: the service's API URL, the front end's URL, the
// API key (stored encrypted by Grafana, never shown again) and Grafana's
// standard HTTP settings, whose keys the backend's HTTP client reads.
import React from 'react';
import { DataSourceHttpSettings, Field, Input, SecretInput } from '@grafana/ui';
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
          onChange={(e) =>
            onOptionsChange({ ...options, jsonData: { ...jsonData, frontendUrl: e.currentTarget.value } })
          }
        />
      </Field>
    </div>
  );
}
