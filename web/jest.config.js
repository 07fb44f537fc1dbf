// force timezone to UTC to allow tests to work regardless of local timezone
// generally used by snapshots, but can affect specific tests
process.env.TZ = 'UTC';

const base = require('./.config/jest.config');

module.exports = {
  // Jest configuration provided by Grafana scaffolding
  ...base,
  // Rendering the real @grafana/ui in jsdom is slow on a busy two-core machine;
  // this only bounds a hung test.
  testTimeout: 30000,
  transform: {
    ...base.transform,
    // d3 ships its code as .mjs only; without this Jest meets a bare `export`.
    '^.+\\.mjs$': base.transform['^.+\\.(t|j)sx?$'],
  },
};
