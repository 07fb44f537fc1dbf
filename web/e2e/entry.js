// The shared modules Grafana provides to plugins at run time, as one script
// that must run before SystemJS's AMD extra installs a global `define`.
import * as React from 'react';
import * as ReactDOM from 'react-dom';
import * as ReactDOMClient from 'react-dom/client';
import * as data from '@grafana/data';
import * as ui from '@grafana/ui';
import * as runtime from '@grafana/runtime';
import * as emotionCss from '@emotion/css';
import * as emotionReact from '@emotion/react';
import * as rxjs from 'rxjs';
import * as rxjsOperators from 'rxjs/operators';
import lodash from 'lodash';
// The host is Grafana, which shares moment with plugins; the plugin itself does not use it.
// eslint-disable-next-line no-restricted-imports
import moment from 'moment';

window.KivoHost = {
  ReactDOMClient,
  modules: {
    react: React,
    'react-dom': ReactDOM,
    '@grafana/data': data,
    // Grafana also hands plugins the datasource classes through @grafana/ui.
    '@grafana/ui': { ...ui, DataSourcePlugin: data.DataSourcePlugin, DataSourceApi: data.DataSourceApi },
    '@grafana/runtime': runtime,
    '@emotion/css': emotionCss,
    '@emotion/react': emotionReact,
    rxjs,
    'rxjs/operators': rxjsOperators,
    lodash: { __useDefault: lodash, default: lodash },
    moment: { __useDefault: moment, default: moment },
  },
};
