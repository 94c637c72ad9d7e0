#!/usr/bin/env python3
"""Mock system services on a private message bus, for the tests of the network and location
context: the network manager (the mock library's template), a modem manager and a location
service (small mocks built here). Starts the services the flags ask for, waits until each owns
its name, prints "ready" and runs until its standard input closes; then it ends them.
"""

import argparse
import os
import subprocess
import sys

MOCK_IFACE = 'org.freedesktop.DBus.Mock'
MM_NAME = 'org.freedesktop.ModemManager1'
MM_PATH = '/org/freedesktop/ModemManager1'
GEO_NAME = 'org.freedesktop.GeoClue2'
GEO_CLIENT_IFACE = 'org.freedesktop.GeoClue2.Client'
GEO_CLIENT = '/org/freedesktop/GeoClue2/Client/1'
GEO_LOCATION = '/org/freedesktop/GeoClue2/Client/1/Location/'


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument('--address', required=True)
    parser.add_argument('--wifi-ssid', metavar='HEX', help='a Wi-Fi device whose active access point has this SSID')
    parser.add_argument('--wifi-idle', action='store_true', help='a Wi-Fi device without an active access point')
    parser.add_argument('--stuck-network-manager', action='store_true', help='owns the name, never answers')
    parser.add_argument('--modem', action='append', default=[], metavar='SIM:OPERATOR',
                        help="a modem: its SIM's operator identifier and its registered network's code (each may be empty)")
    parser.add_argument('--modem-manager', action='store_true', help='the modem manager even without modems')
    parser.add_argument('--location', nargs=2, type=float, metavar=('LAT', 'LON'),
                        help='the first fix after Start (a second, different one follows)')
    parser.add_argument('--location-denied', action='store_true', help='Start is refused')
    parser.add_argument('--location-silent', action='store_true', help='Start is accepted, no fix comes')
    return parser.parse_args()


def start_network_manager(args, dbusmock, children):
    import dbus
    if args.stuck_network_manager:
        proc = dbusmock.DBusTestCase.spawn_server('org.freedesktop.NetworkManager', '/org/freedesktop/NetworkManager',
                                                  'org.freedesktop.NetworkManager', system_bus=True,
                                                  stdout=subprocess.DEVNULL)
        children.append(proc)
        bus = dbusmock.DBusTestCase.get_dbus(True)
        manager = bus.get_object('org.freedesktop.NetworkManager', '/org/freedesktop/NetworkManager')
        manager.AddMethod('org.freedesktop.NetworkManager', 'GetDevices', '', 'ao',
                          'import time\ntime.sleep(3600)\nret = []', dbus_interface=MOCK_IFACE)
        return
    if args.wifi_ssid is None and not args.wifi_idle:
        return
    proc, nm = dbusmock.DBusTestCase.spawn_server_template('networkmanager', {}, stdout=subprocess.DEVNULL,
                                                           system_bus=True)
    children.append(proc)
    bus = dbusmock.DBusTestCase.get_dbus(True)
    # A wired device first: the walk must pass over it.
    nm.AddEthernetDevice('mock_Ethernet1', 'eth0', 100, dbus_interface=MOCK_IFACE)
    device_path = nm.AddWiFiDevice('mock_WiFi1', 'wlan0', 100, dbus_interface=MOCK_IFACE)
    device = bus.get_object('org.freedesktop.NetworkManager', device_path)
    active = dbus.ObjectPath('/')
    if args.wifi_ssid is not None:
        ap_path = nm.AddAccessPoint(device_path, 'Mock_AP1', 'placeholder', '00:23:f8:7e:12:bb', 3, 2425, 5400, 82,
                                    0, dbus_interface=MOCK_IFACE)
        access_point = bus.get_object('org.freedesktop.NetworkManager', ap_path)
        ssid = dbus.ByteArray(bytes.fromhex(args.wifi_ssid))
        access_point.UpdateProperties('org.freedesktop.NetworkManager.AccessPoint', {'Ssid': ssid},
                                      dbus_interface=MOCK_IFACE)
        active = dbus.ObjectPath(ap_path)
    device.AddProperty('org.freedesktop.NetworkManager.Device.Wireless', 'ActiveAccessPoint', active,
                       dbus_interface=MOCK_IFACE)


def start_modem_manager(args, dbusmock, children):
    import dbus
    if not args.modem and not args.modem_manager:
        return
    children.append(dbusmock.DBusTestCase.spawn_server(MM_NAME, MM_PATH, MM_NAME, system_bus=True,
                                                       stdout=subprocess.DEVNULL))
    bus = dbusmock.DBusTestCase.get_dbus(True)
    manager = bus.get_object(MM_NAME, MM_PATH)
    objects = {}
    for index, spec in enumerate(args.modem):
        sim_code, _, operator_code = spec.partition(':')
        sim_path = '/'
        if sim_code:
            sim_path = f'{MM_PATH}/SIM/{index}'
            manager.AddObject(sim_path, 'org.freedesktop.ModemManager1.Sim',
                              {'OperatorIdentifier': sim_code, 'SimIdentifier': f'8949000000000000{index}'}, [],
                              dbus_interface=MOCK_IFACE)
        objects[f'{MM_PATH}/Modem/{index}'] = {
            'org.freedesktop.ModemManager1.Modem': {'Sim': dbus.ObjectPath(sim_path), 'Model': 'mock modem'},
            'org.freedesktop.ModemManager1.Modem.Modem3gpp': {'OperatorCode': operator_code},
        }
    code = 'ret = ' + repr({dbus.ObjectPath(path): interfaces for path, interfaces in objects.items()})
    manager.AddMethod('org.freedesktop.DBus.ObjectManager', 'GetManagedObjects', '', 'a{oa{sa{sv}}}',
                      'import dbus\n' + code, dbus_interface=MOCK_IFACE)


def start_location_service(args, dbusmock, children):
    import dbus
    if args.location is None and not args.location_denied and not args.location_silent:
        return
    children.append(dbusmock.DBusTestCase.spawn_server(GEO_NAME, '/org/freedesktop/GeoClue2/Manager',
                                                       'org.freedesktop.GeoClue2.Manager', system_bus=True,
                                                       stdout=subprocess.DEVNULL))
    bus = dbusmock.DBusTestCase.get_dbus(True)
    manager = bus.get_object(GEO_NAME, '/org/freedesktop/GeoClue2/Manager')
    manager.AddMethod('org.freedesktop.GeoClue2.Manager', 'GetClient', '', 'o',
                      f'ret = dbus.ObjectPath("{GEO_CLIENT}")', dbus_interface=MOCK_IFACE)
    # As the real service: a client that has not named its application is refused.
    start = (f'if not self.Get("{GEO_CLIENT_IFACE}", "DesktopId"):\n'
             '    raise dbus.exceptions.DBusException("DesktopId not set", name="org.freedesktop.DBus.Error.AccessDenied")\n')
    if args.location_denied:
        start += 'raise dbus.exceptions.DBusException("denied", name="org.freedesktop.DBus.Error.AccessDenied")\n'
    elif args.location is not None:
        lat, lon = args.location
        for index, (la, lo) in enumerate([(lat, lon), (lat + 1.0, lon + 1.0)]):
            manager.AddObject(f'{GEO_LOCATION}{index}', 'org.freedesktop.GeoClue2.Location',
                              {'Latitude': dbus.Double(la), 'Longitude': dbus.Double(lo),
                               'Accuracy': dbus.Double(12.0), 'Description': ''}, [], dbus_interface=MOCK_IFACE)
        start += (f'self.Set("{GEO_CLIENT_IFACE}", "Active", True)\n'
                  f'self.EmitSignal("{GEO_CLIENT_IFACE}", "LocationUpdated", "oo", '
                  f'[dbus.ObjectPath("/"), dbus.ObjectPath("{GEO_LOCATION}0")])\n'
                  f'self.EmitSignal("{GEO_CLIENT_IFACE}", "LocationUpdated", "oo", '
                  f'[dbus.ObjectPath("{GEO_LOCATION}0"), dbus.ObjectPath("{GEO_LOCATION}1")])\n')
    else:
        start += f'self.Set("{GEO_CLIENT_IFACE}", "Active", True)\n'
    manager.AddObject(GEO_CLIENT, GEO_CLIENT_IFACE,
                      {'DesktopId': '', 'DistanceThreshold': dbus.UInt32(0), 'TimeThreshold': dbus.UInt32(0),
                       'RequestedAccuracyLevel': dbus.UInt32(0), 'Active': False,
                       'Location': dbus.ObjectPath('/')},
                      [('Start', '', '', start),
                       ('Stop', '', '', f'self.Set("{GEO_CLIENT_IFACE}", "Active", False)')],
                      dbus_interface=MOCK_IFACE)


def main():
    args = parse_args()
    os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = args.address
    import dbusmock
    children = []
    try:
        start_network_manager(args, dbusmock, children)
        start_modem_manager(args, dbusmock, children)
        start_location_service(args, dbusmock, children)
        print('ready', flush=True)
        sys.stdin.read()
    finally:
        for child in children:
            child.terminate()
        for child in children:
            child.wait()


if __name__ == '__main__':
    main()
