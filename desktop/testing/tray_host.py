"""Stands in for the desktop's tray host on the session bus: the
StatusNotifierWatcher that tray icons register with, and a reader of a
registered item's properties and its menu (com.canonical.dbusmenu)."""
import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class TrayHost:
    """Owns org.kde.StatusNotifierWatcher on the session bus while its main
    context is iterated (see pump)."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []  # (bus name, object path) in the order registered
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self._call, self._get, None)
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                                   GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
        if reply.unpack()[0] != 1:
            raise RuntimeError("another tray host owns org.kde.StatusNotifierWatcher")

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # An item names either its object path (its bus name is the sender) or its bus name.
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            self.items = [i for i in self.items if i != item] + [item]
        invocation.return_value(None)

    def _get(self, conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [name + path for name, path in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def pump(self, seconds=0.0):
        """Serves the bus for a while (or just what is waiting)."""
        ctx = GLib.MainContext.default()
        end = GLib.get_monotonic_time() + int(seconds * 1e6)
        while True:
            while ctx.pending():
                ctx.iteration(False)
            if GLib.get_monotonic_time() >= end:
                return
            ctx.iteration(False)
            GLib.usleep(10000)

    def wait_item(self, timeout=20.0):
        end = GLib.get_monotonic_time() + int(timeout * 1e6)
        while not self.items and GLib.get_monotonic_time() < end:
            self.pump(0.05)
        if not self.items:
            raise AssertionError("no tray item registered")
        return self.items[-1]

    def item_property(self, item, name):
        name_, path = item
        reply = self.bus.call_sync(name_, path, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                                   None, Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def menu(self, item):
        """The item's menu as a list of entries: ("item", label, enabled, id),
        ("separator",) or ("submenu", label, enabled, id, entries)."""
        name, _ = item
        menu_path = self.item_property(item, "Menu")
        reply = self.bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
        _, (_, _, children) = reply.unpack()
        return self._entries(children)

    def _entries(self, children):
        entries = []
        for child_id, props, grandchildren in children:
            if props.get("visible", True) is False:
                continue
            label = props.get("label", "").replace("_", "")
            if props.get("type") == "separator":
                entries.append(("separator",))
            elif props.get("children-display") == "submenu":
                entries.append(("submenu", label, props.get("enabled", True), child_id, self._entries(grandchildren)))
            else:
                entries.append(("item", label, props.get("enabled", True), child_id))
        return entries

    def click(self, item, label, inside=None):
        """Clicks the menu entry with the label (in the submenu labelled
        inside, when given), as the desktop does."""
        name, _ = item
        menu_path = self.item_property(item, "Menu")
        entries = self.menu(item)
        if inside is not None:
            entries = next((e[4] for e in entries if e[0] == "submenu" and e[1] == inside), None)
            if entries is None:
                raise AssertionError(f"no submenu {inside!r} in {self.menu(item)}")
        for entry in entries:
            if entry[0] == "item" and entry[1] == label:
                self.bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                                   GLib.Variant("(isvu)", (entry[3], "clicked", GLib.Variant("i", 0), 0)),
                                   None, Gio.DBusCallFlags.NONE, 5000, None)
                return
        raise AssertionError(f"no menu entry {label!r} in {entries}")

    def leave(self):
        """Gives up the watcher's name, as a desktop's panel does when it
        ends."""
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ReleaseName", GLib.Variant("(s)", ("org.kde.StatusNotifierWatcher",)),
                           GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
        self.items = []
