#!/usr/bin/env python3
"""How long trivexd's console takes to refuse a login: an unknown name against a known name with a
wrong password, for a users file whose hash has a cost of its own (SHA-512-crypt, 400000 rounds).
The two should take alike, so that the time does not tell which names exist. Prints the figures;
asserts nothing (the unit tests check the decoy's method and cost).

Usage: bench/console_login_timing.py [ATTEMPTS] (default 12 of each); needs build/bin.
"""
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "gateway"))
import gateway_e2e_test as e2e  # noqa: E402
from gateway_e2e_test import Gateway, gateway_ini, lan, module  # noqa: E402
from http_e2e_test import costly_sha512, users_file  # noqa: E402


def login_ms(port, user, source):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        started = time.perf_counter()
        conn.request("POST", "/login", json.dumps({"user": user, "password": "spatne"}),
                     {"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        took = (time.perf_counter() - started) * 1000
        if r.status != 401:
            raise RuntimeError(f"{user}: {r.status}")
        return took
    finally:
        conn.close()


def main():
    attempts = int(sys.argv[1]) if len(sys.argv) > 1 else 12
    e2e.BIN = os.path.join(HERE, "..", "build", "bin")
    folder = tempfile.mkdtemp(prefix="trivexd-timing-")
    gw = None
    try:
        users = users_file(folder, [("adam", "operator", "", costly_sha512("Tajne heslo 1", 400000))])
        # No module answers (nothing listens on UDP port 9): only the login is measured.
        gw = Gateway(gateway_ini({"lan": lan(9)}, {"a": module("lan", 1, 1)}) +
                     f"[http]\nport = 0\nusers-file = {users}\n")
        port = int(gw.wait_log(r"HTTP \(metriky a API\) naslouchá na 127\.0\.0\.1:(\d+)").group(1))
        figures = {"unknown name": [], "known name, wrong password": []}
        for i in range(attempts):
            # A peer of its own for each pair, well below the limit of failed logins.
            source = f"127.0.{1 + i // 200}.{10 + i % 200}"
            figures["unknown name"].append(login_ms(port, "nikdo", source))
            figures["known name, wrong password"].append(login_ms(port, "adam", source))
        print(f"refused logins, {attempts} of each, SHA-512-crypt rounds=400000 (ms):")
        for what, values in figures.items():
            print(f"  {what:28} median {statistics.median(values):7.1f}  min {min(values):7.1f}  "
                  f"max {max(values):7.1f}")
    finally:
        if gw:
            gw.stop()
        shutil.rmtree(folder, True)


if __name__ == "__main__":
    main()
