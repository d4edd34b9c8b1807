// Sample data for working on the page in an ordinary browser, where the
// desktop app's runtime is missing. Choose a case with ?sample=first|branch|
// server|down|outdated|unreachable|paused|long|many, the platform with
// ?os=windows|linux (default darwin), ?noclient=1 to act as if no Remote
// Desktop client were installed, and ?fail=<cause> to make every join fail
// with one of the causes in joinFailures.

const params = new URLSearchParams(globalThis.location?.search ?? '');
const os = ['windows', 'linux'].includes(params.get('os')) ? params.get('os') : 'darwin';
const SAMPLE_CODE = 'HT58-VKQC';

// What the app answers when a join fails: the sentence for people on the
// first line, the technical cause after it. `old` is a text of an older
// app, without capital or full stop.
export const joinFailures = {
  unreachable: "Tarvenhold couldn't reach the portal. Check that this PC is online, then try again.\n"
    + 'POST https://portal.example.com/api/v1/join: dial tcp: lookup portal.example.com: no such host',
  refused: "The portal didn't accept this device code. Ask your business owner for a new one in the portal.\n"
    + 'the portal answered 403 Forbidden: device code already used',
  declined: 'Nothing changed: the administrator prompt was cancelled.',
  noprompt: 'No administrator prompt could be shown. Start your desktop\'s administrator prompt (polkit agent), '
    + 'or run sudo tarvenhold-agent admin join --business CORNER-SHOP --code-stdin in a terminal, then type the device code.\n'
    + 'pkexec exited with status 127',
  old: "the Tarvenhold service isn't running",
};
const APP_VERSION = '0.2.0';

const shopMachines = (you) => [
  { name: 'Head Office PC', role: 'server', online: true, ip: '100.64.0.3', os: 'windows', joined: true, paused: false, you: you === 'server' },
  { name: 'Harbour Street', role: 'branch', online: true, ip: '100.64.0.5', os: 'windows', joined: true, paused: false, you: false },
  { name: 'Mill Lane', role: 'branch', online: false, ip: '100.64.0.6', os: 'windows', joined: true, paused: true, you: false },
  { name: 'Market Square', role: 'branch', online: true, ip: '100.64.0.4', os: 'macos', joined: true, paused: false, you: you === 'branch' },
  { name: 'Station Road', role: 'branch', online: false, ip: '', os: '', joined: false, paused: false, you: false },
];

const shopBase = {
  id: 'corner-shop-4821.market-square',
  businessId: 'CORNER-SHOP-4821',
  businessName: 'Corner Shop',
  portalUrl: 'https://portal.example.com/b/corner-shop-4821',
  joinedAt: '2025-03-02T09:14:00Z',
  paused: false,
};

function shopBranch() {
  return {
    ...shopBase,
    siteName: 'Market Square',
    role: 'branch',
    hostname: 'market-square',
    config: {
      ports: [3389], serverAddress: '100.64.0.3', serverName: 'Head Office PC', serverOnline: true,
      machines: shopMachines('branch'),
    },
    localHost: '127.0.0.1',
    rdpAddress: '127.0.0.1:13389',
    status: {
      phase: 'online', ip: '100.64.0.4', serverReachable: true,
      lastHeartbeat: '2025-03-02T10:00:00Z',
      forwards: [{ listen: '127.0.0.1:13389', target: '100.64.0.3:3389' }],
      checks: [{ name: 'Desktop shortcut to Head Office PC', ok: true }],
      setupRunning: false,
    },
  };
}

const serverChecks = {
  linux: [
    { name: 'Remote Desktop server (xrdp) running', ok: true },
    { name: 'Remote Desktop listening on port 3389', ok: true },
    { name: 'Branch accounts on this PC', ok: false, info: 'No branch accounts yet. Add one with sudo adduser' },
  ],
  other: [
    { name: 'Windows edition', ok: true, info: 'Windows 11 Home: fine for testing, use Pro or Server for customers' },
    { name: 'Remote Desktop listening on port 3389', ok: true },
    { name: 'Branch users may sign in with Remote Desktop', ok: false, info: 'No branch logins yet. Add one with Add-BranchUser.ps1' },
  ],
};

function shopServer() {
  return {
    ...shopBase,
    id: 'corner-shop-4821.head-office',
    siteName: 'Head Office PC',
    role: 'server',
    hostname: 'head-office-pc',
    config: {
      ports: [3389], serverAddress: '100.64.0.3', serverName: 'Head Office PC', serverOnline: true,
      machines: shopMachines('server'),
    },
    status: {
      phase: 'online', ip: '100.64.0.3', lastHeartbeat: '2025-03-02T10:00:00Z',
      checks: serverChecks[os] ?? serverChecks.other,
      setupRunning: false,
    },
  };
}

function bakery() {
  return {
    id: 'lakeside-bakery-0307.market-square',
    businessId: 'LAKESIDE-BAKERY-0307',
    businessName: 'Lakeside Bakery',
    siteName: 'Market Square',
    role: 'branch',
    hostname: 'market-square',
    portalUrl: 'https://portal.example.com/b/lakeside-bakery-0307',
    joinedAt: '2025-02-11T16:40:00Z',
    config: {
      ports: [3389], serverAddress: '', serverName: 'Bakery Office', serverOnline: false,
      machines: [
        { name: 'Bakery Office', role: 'server', online: false, ip: '100.64.0.8', os: 'windows', joined: true, paused: false, you: false },
        { name: 'Market Square', role: 'branch', online: true, ip: '100.64.0.9', os: 'macos', joined: true, paused: false, you: true },
      ],
    },
    localHost: '127.0.0.3',
    rdpAddress: '127.0.0.3:13389',
    paused: false,
    status: { phase: 'online', ip: '100.64.0.9', lastHeartbeat: '2025-03-02T10:00:00Z', setupRunning: false },
  };
}

function pausedShop() {
  const m = shopBranch();
  m.paused = true;
  m.status = { phase: 'paused', lastHeartbeat: '2025-03-02T10:00:00Z', setupRunning: false };
  return m;
}

function unreachableShop() {
  const m = shopBranch();
  m.status.serverReachable = false;
  m.status.message = 'the main server did not answer on port 3389';
  return m;
}

// Names from outside at their hardest: one of over 200 characters, one written
// right to left, with a main server named right to left as well.
const LONG_NAME = 'The Old Harbour Street Bakery and Coffee House, Fresh Bread Every Morning Since 1952, '
  + 'with Two Ovens, a Tea Room and a Little Garden behind the Market Hall, Open Every Day Except Sundays and Bank Holidays';

function longNames() {
  const long = { ...bakery(), id: 'harbour.till', businessId: 'HARBOUR-BAKERY-1952', businessName: LONG_NAME };
  const rtl = shopBranch();
  rtl.id = 'shuk.till';
  rtl.businessId = 'SHUK-HANAMAL-77';
  rtl.businessName = 'מאפיית השוק הישן ברחוב הנמל, לחם טרי בכל בוקר';
  rtl.siteName = 'קופה ראשית';
  rtl.config = { ...rtl.config, serverName: 'מחשב המשרד הראשי', machines: [] };
  return [long, rtl];
}

const TOWNS = ['Aldwick', 'Bramble', 'Cobham', 'Dunmore', 'Elmstead', 'Fairlight', 'Glenrowan', 'Hartfield', 'Ivybridge',
  'Juniper', 'Kestrel', 'Larkhill', 'Millbrook', 'Northwood', 'Oakhurst', 'Pinewood', 'Queensbury', 'Redhill', 'Stonebridge',
  'Thornbury'];

// Twenty businesses, every fourth one switched off and every third waiting
// for its main server.
function many() {
  return TOWNS.map((town, i) => {
    const m = i % 4 === 3 ? pausedShop() : shopBranch();
    m.id = `${town.toLowerCase()}.market-square`;
    m.businessId = `${town.toUpperCase()}-STORES-${1000 + i}`;
    m.businessName = `${town} Stores`;
    if (i % 3 === 2) m.config = { ...m.config, serverAddress: '', serverOnline: false };
    return m;
  });
}

const cases = {
  first: () => running([]),
  branch: () => running([shopBranch(), bakery()]),
  server: () => running([shopServer()], APP_VERSION, 'Head-Office-Mac.local', 'HEAD-OFFICE-PC'),
  down: () => ({
    appVersion: APP_VERSION, platform: os, serviceRunning: false, serviceVersion: '',
    serviceOutdated: false, remoteClient: !params.get('noclient'),
  }),
  outdated: () => running([shopBranch()], '0.1.0'),
  unreachable: () => running([unreachableShop()]),
  paused: () => running([pausedShop(), bakery()]),
  long: () => running(longNames()),
  many: () => running(many()),
};

function running(memberships, serviceVersion = APP_VERSION,
  macName = 'Market-Square-iMac.local', pcName = 'MARKET-SQUARE-PC') {
  return {
    appVersion: APP_VERSION,
    platform: os,
    serviceRunning: true,
    serviceVersion,
    serviceOutdated: serviceVersion !== APP_VERSION,
    service: {
      version: serviceVersion,
      os,
      deviceName: { darwin: macName, windows: pcName, linux: pcName.toLowerCase() }[os],
      defaultPortal: '',
      memberships,
    },
    remoteClient: !params.get('noclient'),
  };
}

const snapshot = (cases[params.get('sample')] ?? cases.branch)();
let listener = null;

// Pushes a changed snapshot, as the app does.
function change(fn) {
  fn(snapshot);
  listener?.(structuredClone(snapshot));
}

const after = (ms, fn) => new Promise((resolve, reject) => {
  setTimeout(() => {
    try {
      resolve(fn());
    } catch (err) {
      reject(err);
    }
  }, ms);
});

export function call(method, ...args) {
  switch (method) {
    case 'State':
      return Promise.resolve(structuredClone(snapshot));
    case 'DeviceName':
      return Promise.resolve((snapshot.service?.deviceName ?? '').replace(/\.local$/, '') || 'MacBook');
    case 'LaunchAtLogin':
      return Promise.resolve(true);
    case 'Join':
      return join(...args);
    case 'Leave':
      return after(400, () => change((s) => {
        s.service.memberships = s.service.memberships.filter((m) => m.id !== args[0]);
      }));
    default:
      return after(400, () => null);
  }
}

// A join as the app shows it: the administrator's prompt (busy "join"),
// then the service at work on it (its status names the business), then
// the answer.
function join(businessId, code) {
  const running = !!snapshot.service;
  change((s) => { s.busy = 'join'; });
  setTimeout(() => running && change((s) => { s.service.joining = businessId; }), 800);
  return after(1600, () => {
    change((s) => {
      s.busy = '';
      if (running) delete s.service.joining;
    });
    const cause = joinFailures[params.get('fail')];
    if (cause) throw new Error(cause);
    if (code !== SAMPLE_CODE) throw new Error("That device code isn't valid or has expired. Ask for a new one in the portal.");
    const joined = { ...shopBranch(), id: `${businessId.toLowerCase()}.market-square`, businessId };
    if (running) change((s) => { s.service.memberships.push(joined); });
    return structuredClone(joined);
  });
}

export function onState(callback) {
  listener = callback;
}
