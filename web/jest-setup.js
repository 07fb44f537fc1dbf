// Jest setup provided by Grafana scaffolding
import './.config/jest-setup';

// jsdom has no IntersectionObserver; @grafana/ui's menus observe their scroll edges.
class NoIntersectionObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
  takeRecords() {
    return [];
  }
}
global.IntersectionObserver = global.IntersectionObserver || NoIntersectionObserver;

// Menus load their options through promises; a busy machine needs more than 1 s.
require('@testing-library/react').configure({ asyncUtilTimeout: 5000 });
