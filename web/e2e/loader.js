// Loads dist/module.js the way Grafana does (SystemJS with its AMD extra and
// the shared modules under "package:" names), then offers the test driver
// functions that render each editor and record what it writes.
(function () {
  const host = window.KivoHost;
  const imports = {};
  for (const [name, mod] of Object.entries(host.modules)) {
    System.set('package:' + name, mod.__useDefault ? mod : { ...mod, default: mod, __useDefault: true });
    imports[name] = 'package:' + name;
  }
  System.addImportMap({ imports });

  const React = host.modules.react;
  const { createTheme } = host.modules['@grafana/data'];
  const runtime = host.modules['@grafana/runtime'];
  const { ThemeContext } = host.modules['@grafana/ui'];
  const theme = createTheme({ colors: { mode: 'light' } });

  // The backend's resources, answered here; calls are recorded.
  const calls = [];
  const answers = {
    assets: {
      assets: [
        { assetId: 'a1', name: 'pump-001' },
        { assetId: 'a2', name: 'pump-002' },
      ],
    },
    runs: { runs: [{ runId: 'r1', name: 'test 1' }] },
    channels: { channels: [{ channelId: 'c1', name: 'temp', assetId: 'a1', unit: 'degC' }] },
    'migrate-query': null,
    'purge-cache': {},
    'resolve-query-to-kivo-metadata': { assetIds: ['a1'], runIds: [], channelIds: ['c1'] },
  };
  const answer = (method, url, body) => {
    const path = url.replace(/^.*\/resources\//, '');
    calls.push({ method, path, body });
    if (path === 'migrate-query') {
      return { ...body, queryVersion: '2.1', channelDataQueries: [], combineRuns: true };
    }
    return answers[path];
  };
  runtime.setBackendSrv({
    get: async (url, params) => answer('GET', url, params),
    post: async (url, body) => answer('POST', url, body),
    // Newer runtimes call resources through fetch(), older ones get()/post().
    fetch: (req) =>
      host.modules.rxjs.defer(async () => ({
        status: 200,
        data: answer(req.method, req.url, req.method === 'GET' ? req.params : req.data),
      })),
  });
  runtime.setTemplateSrv({
    getVariables: () => [],
    replace: (t) => (t || '').replace(/\$asset\b/g, 'pump-001'),
    containsTemplate: () => false,
    updateTimeRange: () => {},
  });

  const root = host.ReactDOMClient.createRoot(document.getElementById('root'));
  const show = (el) => root.render(React.createElement(ThemeContext.Provider, { value: theme }, el));

  // Renders `Editor` with state kept here; `written` is its last output.
  // Resolves once the editor is on the page and the previous one gone: a
  // render is not done when root.render returns.
  function mount(Editor, props, initialKey, initial) {
    window.kivo.written = initial;
    let mounted;
    const done = new Promise((resolve) => (mounted = resolve));
    function Harness() {
      const [value, setValue] = React.useState(initial);
      React.useEffect(() => mounted(), []);
      const change = (v) => {
        window.kivo.written = v;
        setValue(v);
      };
      return React.createElement(Editor, {
        ...props,
        [initialKey]: value,
        [initialKey === 'options' ? 'onOptionsChange' : 'onChange']: change,
      });
    }
    show(React.createElement(Harness));
    return done;
  }

  const settings = {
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
    readOnly: false,
    withCredentials: false,
    jsonData: {},
    secureJsonFields: { apiKey: true },
  };
  let plugin;
  let ds;

  window.kivo = {
    calls,
    ready: System.import('/dist/module.js').then((exports) => {
      plugin = exports.plugin;
      ds = new plugin.DataSourceClass({ ...settings, meta: { id: settings.type, info: {} } });
      // The config page reaches its saved datasource through Grafana's registry.
      runtime.setDataSourceSrv({ get: async () => ds });
      return {
        exportsPlugin: plugin instanceof host.modules['@grafana/data'].DataSourcePlugin,
        hasConfigEditor: typeof plugin.components.ConfigEditor === 'function',
        hasQueryEditor: typeof plugin.components.QueryEditor === 'function',
        hasAnnotations: !!ds.annotations && typeof ds.annotations.QueryEditor === 'function',
        hasVariables: !!ds.variables && typeof ds.variables.editor === 'function',
      };
    }),
    config(over) {
      return mount(plugin.components.ConfigEditor, {}, 'options', { ...settings, ...over });
    },
    query(initial) {
      return mount(
        plugin.components.QueryEditor,
        { datasource: ds, onRunQuery() {} },
        'query',
        initial || { refId: 'A', ...ds.getDefaultQuery() }
      );
    },
    annotation() {
      return mount(ds.annotations.QueryEditor, { datasource: ds, onRunQuery() {} }, 'query', { refId: 'Anno' });
    },
    variable() {
      return mount(ds.variables.editor, { datasource: ds, onRunQuery() {} }, 'query', { refId: 'v', kind: 'assets' });
    },
    interpolate(q) {
      return ds.applyTemplateVariables(q, {});
    },
  };
})();
