// What a snapshot means to people: each membership's state in words and
// colour, the machines of its network, the device's headline and how the
// service's version stands against the app's.

export const nameOf = (m) => m.businessName || m.businessId || 'this business';
export const memberships = (s) => s?.service?.memberships ?? [];

const make = (kind, short, line, why = '') => ({ kind, short, line, why });

// kind: 'on' (connected), 'wait', 'off' (not connected) or 'idle' (switched off).
export function memberStatus(m) {
  const status = m.status ?? {};
  const config = m.config ?? {};
  const server = config.serverName || 'the main server';
  if (m.paused) return make('idle', 'Off', 'Switched off. Switch on to connect.');
  if (m.role === 'server') {
    if (status.phase === 'online') return make('on', 'Online', 'Branches can connect to this computer');
    if (status.phase === 'error') return make('off', 'Not connected', 'Not connected. Trying again…');
    return make('wait', 'Connecting', 'Connecting…');
  }
  if (status.phase === 'error') return make('off', 'Not connected', 'Not connected. Trying again…');
  if (status.phase !== 'online') return make('wait', 'Connecting', 'Connecting…');
  if (!config.serverAddress || !config.serverOnline) {
    const main = (config.machines ?? []).find((x) => x.role === 'server');
    if (main?.paused) {
      return make('wait', 'Server off', `${server} is switched off`,
        'It connects again when someone switches it back on at head office.');
    }
    return make('wait', 'Server offline', `${server} is offline`,
      "You'll connect automatically as soon as it's back on.");
  }
  if (status.serverReachable === false) {
    return make('off', "Can't open", `Can't open ${server}`,
      "It's online but not accepting connections. Ask whoever looks after it to check Tarvenhold there.");
  }
  return make('on', 'Connected', `Connected to ${server}`);
}

const severity = { off: 3, wait: 2, on: 1 };

// The device card's headline: "Off" when nothing is switched on, "Online"
// when every switched-on membership is fine, else the worst row's words (a
// failing connection before a refused one, both before any kind of waiting).
export function deviceStatus(members) {
  const rows = members.filter((m) => !m.paused).map(memberStatus);
  if (rows.length === 0) return { kind: 'idle', text: 'Off' };
  let worst = rows[0];
  for (const row of rows) {
    if (severity[row.kind] > severity[worst.kind]) worst = row;
    else if (row.kind === 'off' && worst.kind === 'off' && row.short === 'Not connected') worst = row;
  }
  if (worst.kind === 'on') return { kind: 'on', text: 'Online' };
  return { kind: worst.kind, text: worst.short };
}

// A branch whose main server answers: opening it is what its staff come for.
export const canOpen = (s, m) => m.role === 'branch' && !m.paused && s.remoteClient !== false
  && !!m.config?.serverAddress && memberStatus(m).kind === 'on';

export function machinesOf(m) {
  const config = m.config ?? {};
  const status = m.status ?? {};
  let list;
  if (config.machines?.length) {
    list = config.machines;
  } else {
    // A portal that sends no list: show what this device knows by itself.
    const self = {
      name: m.siteName, role: m.role, online: status.phase === 'online',
      ip: status.ip ?? '', joined: true, you: true,
    };
    const main = {
      name: config.serverName || 'Main server', role: 'server', online: !!config.serverOnline,
      ip: config.serverAddress ?? '', joined: true,
    };
    list = m.role === 'server' ? [self] : [main, self];
  }
  if (m.paused) list = list.map((x) => (x.you ? { ...x, online: false, paused: true } : x));
  return list;
}

// -1 when version a is older than b, 1 when newer, 0 when the same, NaN when
// the two can't be compared (not dotted numbers, or a pre-release part).
export function compareVersions(a, b) {
  const parse = (v) => (/^\d+(\.\d+)*$/.test(v ?? '') ? v.split('.').map(Number) : null);
  const [x, y] = [parse(a), parse(b)];
  if (!x || !y) return NaN;
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  return 0;
}
