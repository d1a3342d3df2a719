// zigbee-herdsman's own mDNS lookup of a coordinator, as zigbee2mqtt runs
// it for `serial: port: mdns://zigbee-coordinator`: prints what it found.
const { discoverAdapter } = require("zigbee-herdsman/dist/adapter/adapterDiscovery");
discoverAdapter(undefined, "mdns://" + (process.argv[2] || "zigbee-coordinator"))
  .then((r) => { console.log(JSON.stringify(r)); process.exit(0); })
  .catch((e) => { console.error(String(e)); process.exit(1); });
