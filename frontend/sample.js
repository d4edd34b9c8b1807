// Sample data for working on the page in an ordinary browser, where the
// desktop app's runtime is missing. Choose a case with ?sample=first|branch|
// server|down|outdated|unreachable|paused, the platform with ?os=windows
// (default darwin), and ?noclient=1 to act as if no Remote Desktop client
// were installed.

const params = new URLSearchParams(globalThis.location?.search ?? '');
const os = params.get('os') === 'windows' ? 'windows' : 'darwin';
const SAMPLE_CODE = 'HT58-VKQC';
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
      checks: [
        { name: 'Windows edition', ok: true, info: 'Windows 11 Home: fine for testing, use Pro or Server for customers' },
        { name: 'Remote Desktop listening on port 3389', ok: true },
        { name: 'Branch users may sign in with Remote Desktop', ok: false, info: 'No branch logins yet. Add one with Add-BranchUser.ps1' },
      ],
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
      deviceName: os === 'darwin' ? macName : pcName,
      defaultPortal: '',
      memberships,
    },
    remoteClient: !params.get('noclient'),
  };
}

const snapshot = (cases[params.get('sample')] ?? cases.branch)();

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
      return after(800, () => {
        if (args[1] === SAMPLE_CODE) return shopBranch();
        throw new Error("That device code isn't valid or has expired. Ask for a new one in the portal.");
      });
    default:
      return after(400, () => null);
  }
}

// The sample never pushes: its state stays as it was drawn.
export function onState(callback) {}
