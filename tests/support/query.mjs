// Panel query documents (version 2.1) as the query editor saves them, for
// the end-to-end tests, the fault matrix and the node benchmarks.

// A document of channel groups; `options` are its other keys (enumDisplay,
// skipDownsampling, combineRuns, ...).
export const query = (groups, options = {}) => ({ queryVersion: '2.1', channelDataQueries: groups, ...options });

// A name that the service matches as a regular expression.
export const regex = (pattern) => ({ pattern });

// A selector of `key` from a name, a regex() or an object kept as it is
// ({ assetId }, say).
const selector = (key) => (x) => {
  if (typeof x === 'string') return { [key]: x };
  return x.pattern === undefined ? x : { [key]: x.pattern, nameAsRegex: true };
};

// One channel group: assets, runs and channels by name (or regex()), and
// calculated channels as the editor writes them.
export const group = ({ assets, runs = [], channels = [], calculated = [] }) => ({
  assetQueries: assets.map(selector('assetName')),
  runQueries: runs.map(selector('runName')),
  channelQueries: channels.map(selector('channelName')),
  calculatedChannelQueries: calculated,
});
