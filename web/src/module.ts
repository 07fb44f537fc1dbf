// The entry point Grafana loads: the datasource and its editors.
import { DataSourcePlugin } from '@grafana/data';

import { KivoDataSource } from './datasource';
import { ConfigEditor } from './components/ConfigEditor';
import { QueryEditor } from './components/QueryEditor';
import { KivoJsonData, KivoQuery, KivoSecureJsonData } from './types';

export const plugin = new DataSourcePlugin<KivoDataSource, KivoQuery, KivoJsonData, KivoSecureJsonData>(KivoDataSource)
  .setConfigEditor(ConfigEditor)
  .setQueryEditor(QueryEditor);
