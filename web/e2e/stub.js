// @grafana/runtime 10.x imports SystemJS for its own plugin loader; the
// stand-in host loads SystemJS itself, so these imports are empty.
export default {};
