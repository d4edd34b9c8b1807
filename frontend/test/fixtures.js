// Snapshots for the page tests, built from small overrides of one branch
// and one main-server membership.

export function branch(over = {}) {
  const { config, status, ...rest } = over;
  return {
    id: 'shop.till',
    businessId: 'CORNER-SHOP',
    businessName: 'Corner Shop',
    siteName: 'Till 2',
    role: 'branch',
    hostname: 'till-2',
    portalUrl: 'https://portal.example.com/',
    joinedAt: '2025-01-01T00:00:00Z',
    rdpAddress: '127.0.0.2:13389',
    paused: false,
    ...rest,
    config: {
      ports: [3389],
      serverAddress: '100.64.0.3',
      serverName: 'Front PC',
      serverOnline: true,
      machines: [],
      ...config,
    },
    status: {
      phase: 'online',
      ip: '100.64.0.7',
      serverReachable: true,
      lastHeartbeat: '2025-01-01T00:00:00Z',
      setupRunning: false,
      ...status,
    },
  };
}

export function server(over = {}) {
  const { config, status, ...rest } = over;
  return branch({
    id: 'bakery.office',
    businessId: 'LAKE-BAKERY',
    businessName: 'Lake Bakery',
    siteName: 'Office',
    role: 'server',
    rdpAddress: undefined,
    ...rest,
    config: { serverName: 'Office', ...config },
    status: { serverReachable: undefined, ...status },
  });
}

export function snapshot(memberships, over = {}) {
  const { service, ...rest } = over;
  return {
    appVersion: '0.2.1',
    platform: 'windows',
    serviceRunning: true,
    serviceVersion: '0.2.1',
    serviceOutdated: false,
    service: {
      version: '0.2.1',
      os: 'windows',
      deviceName: 'TILL-2',
      defaultPortal: '',
      memberships,
      ...service,
    },
    remoteClient: true,
    ...rest,
  };
}

export const down = (over = {}) => ({
  appVersion: '0.2.1',
  platform: 'windows',
  serviceRunning: false,
  serviceVersion: '',
  serviceOutdated: false,
  remoteClient: true,
  ...over,
});
