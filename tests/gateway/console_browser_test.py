#!/usr/bin/env python3
"""trivexd's web console in a real browser: headless Chromium driven by Selenium (Debian's chromium,
chromium-driver and python3-selenium) against the daemon and qxsim on loopback. One browser for
every case. Line "lan": module a (writes on, walking inputs) and an absent module; line "ro": a
second qxsim with module ro (writes off); line "rt": a third qxsim with module rate (writes on, its
counters read once a second).

Screenshots of the overview and of a module's page go to the folder given as the second argument
(the build tree), and also into docs/ when TRIVEX_DOCS_SCREENSHOTS=1 (scripts/console-screenshots.sh).

Usage: console_browser_test.py <bin folder holding trivexd and qxsim> <folder for screenshots>
"""
import os
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import gateway_e2e_test as e2e
from gateway_e2e_test import HR_PRESETS, IR_COUNTERS, Gateway, Sim, end, gateway_ini, lan, module, u32

HERE = os.path.dirname(os.path.abspath(__file__))
WEB_ROOT = os.path.normpath(os.path.join(HERE, "..", "..", "tools", "trivexd", "web"))
DOCS = os.path.normpath(os.path.join(HERE, "..", "..", "docs"))
SHOTS = None
# Generous: a loaded machine under a sanitizer starts pages and the gateway slowly.
WAIT = 20


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,1100", "--lang=cs-CZ", "--no-first-run", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-domain-reliability", "--no-default-browser-check",
                # Nothing but loopback: no name but 127.0.0.1 resolves, so none of the
                # browser's own services reaches the network.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class Console(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()
        cls.addClassCleanup(cls.sim.stop)
        cls.sim_ro = Sim("--address", "2")
        cls.addClassCleanup(cls.sim_ro.stop)
        cls.sim_rate = Sim()
        cls.addClassCleanup(cls.sim_rate.stop)
        cls.modules = {"a": module("lan", 1, 1, writes="yes", inputs_period=100, counters_period=200),
                       "absent": module("lan", 9, 2, offline_retry=1000),
                       "ro": module("ro", 2, 3),
                       "rate": module("rt", 1, 4, writes="yes", counters_period=1000)}
        cls.lines = {"lan": lan(cls.sim.udp_port, timeout=1000), "ro": lan(cls.sim_ro.udp_port, timeout=1000),
                     "rt": lan(cls.sim_rate.udp_port, timeout=1000)}
        # A fixed port, so that the console's server comes back where the page looks for it when a
        # reload restarts it.
        with socket.socket() as free:
            free.bind(("127.0.0.1", 0))
            cls.http_port = free.getsockname()[1]
        cls.streams = 8
        cls.gw = Gateway(cls.ini())
        cls.addClassCleanup(cls.gw.stop)
        cls.base = "http://127.0.0.1:%s" % cls.gw.wait_log(
            r"HTTP \(metriky a API\) naslouchá na 127\.0\.0\.1:(\d+)").group(1)
        cls.gw.wait_online("a", "ro", "rate")
        cls.driver = browser()
        # quit() stops chromedriver, and chromedriver the browser; should that hang, the driver
        # program is ended here all the same.
        cls.addClassCleanup(end, cls.driver.service.process)
        cls.addClassCleanup(cls.driver.quit)

    @classmethod
    def ini(cls):
        return gateway_ini(cls.lines, cls.modules) + (f"[http]\nport = {cls.http_port}\nweb-root = {WEB_ROOT}\n"
                                                      f"event-streams = {cls.streams}\n")

    def wait(self, what, timeout=WAIT, message=""):
        def check(_):
            try:
                return what()
            except StaleElementReferenceException:
                return False
        return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(check, message)

    def text(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css).text

    def shot(self, name):
        # The whole page in one picture: the window as tall as the page needs beside what the
        # browser keeps of it for itself.
        inner = self.driver.execute_script("return window.innerHeight")
        page = self.driver.execute_script("return Math.ceil(document.body.getBoundingClientRect().bottom) + 8")
        self.driver.set_window_size(1400, self.driver.get_window_size()["height"] - inner + page)
        try:
            path = os.path.join(SHOTS, name)
            self.driver.save_screenshot(path)
        finally:
            self.driver.set_window_size(1400, 1100)
        if os.environ.get("TRIVEX_DOCS_SCREENSHOTS") == "1":
            shutil.copy(path, os.path.join(DOCS, name))

    def open_module(self, name):
        self.driver.get(f"{self.base}/module.html?module={name}")
        self.wait(lambda: self.driver.find_elements(By.ID, "stav-modulu"), message="the module's page fills")

    def lit(self):
        return {int(e.get_attribute("id")[3:]) for e in self.driver.find_elements(By.CSS_SELECTOR, ".lampa")
                if e.get_attribute("data-on") == "1"}

    def test_overview_shows_the_live_module_and_the_absent_one_offline(self):
        self.driver.get(self.base + "/")
        state = lambda m: self.driver.find_element(By.CSS_SELECTOR, f'#moduly tr[data-module="{m}"] td[data-state]')
        self.wait(lambda: state("a").get_attribute("data-state") == "online", message="a online")
        self.wait(lambda: state("absent").get_attribute("data-state") == "offline", message="absent offline")
        self.assertEqual(state("ro").text, "online")
        self.assertEqual(self.text("#spojeni"), "živě")
        row = self.driver.find_element(By.CSS_SELECTOR, '#moduly tr[data-module="absent"]')
        self.assertNotEqual(row.find_elements(By.TAG_NAME, "td")[-1].text, "–", "the absent module's last error")
        # Live: the exchanges of the line grow without a reload.
        cell = lambda: int(self.driver.find_element(By.CSS_SELECTOR, '#linky tr[data-line="lan"] td:nth-child(2)').text)
        first = cell()
        self.wait(lambda: cell() > first, message="the line's figures move")
        self.wait(lambda: self.text('#linky tr[data-line="lan"] td:nth-child(6)') != "–", message="a cycle")
        self.shot("console-overview.png")

    def test_lamps_follow_the_inputs(self):
        self.open_module("a")
        try:
            for raw, lit in ((0x5, {0, 2}), (0x80000000, {31})):
                self.assertEqual(self.sim.control(f"inputs {raw:#x}"), "ok")
                self.wait(lambda: self.lit() == lit, message=f"lamps {lit}")
        finally:
            self.assertEqual(self.sim.control("walk"), "ok")
        # Walking: one lamp at a time, and it moves.
        seen = set()
        def moves():
            now = self.lit()
            if len(now) == 1:
                seen.add(next(iter(now)))
            return len(seen) >= 3
        self.wait(moves, message="the walking input's lamp moves")

    def test_a_preset_from_the_page_is_read_back_over_modbus(self):
        self.open_module("a")
        row = lambda: self.driver.find_element(By.ID, "cnt7")
        # Stopped first, so that the value read back is the value preset.
        row().find_element(By.CSS_SELECTOR, 'button[data-cmd="counter/7/stop"]').click()
        self.wait(lambda: self.driver.find_element(By.ID, "vysledek").get_attribute("data-result") == "done")
        self.wait(lambda: row().find_elements(By.TAG_NAME, "td")[2].text == "stojí", message="cnt7 stopped")
        field = row().find_element(By.CSS_SELECTOR, "input.predvolba")
        field.clear()
        field.send_keys("0x00ABCDEF")
        row().find_element(By.CSS_SELECTOR, "button.predvolit").click()
        self.wait(lambda: self.driver.find_element(By.ID, "vysledek").get_attribute("data-result") == "done",
                  message="the preset is done")
        self.assertIn("provedeno", self.text("#vysledek"))
        c = self.gw.client()
        try:
            regs = c.read_input_registers(IR_COUNTERS + 2 * 7, 2, slave=1).registers
            self.assertEqual(u32(regs), 0xABCDEF)
        finally:
            c.close()
        self.wait(lambda: row().find_elements(By.TAG_NAME, "td")[1].text == str(0xABCDEF), message="shown")
        self.shot("console-module.png")

    def test_counter_rates_come_from_the_counters_reads_also_across_a_wrap(self):
        # Two reads of a counter as the page takes them: serial number arithmetic on 32 bits
        # (RFC 1982, 3.2), so a wrap still counts forward and a step back (a clear, a preset, a
        # restarted module) is no rate.
        self.open_module("rate")
        for before, after, t0, t1, want in ((0, 100, 0, 10000, 10.0), (0xFFFFFFF0, 0x10, 0, 2000, 16.0),
                                            (100, 50, 0, 1000, None), (0, 0x80000000, 0, 1000, None),
                                            (5, 9, 1000, 1000, None)):
            self.assertEqual(self.driver.execute_script("return Console.rate(...arguments)", before, after, t0, t1),
                             want, (before, after, t0, t1))
        # Live: qxsim's CNT0 counts 10 a second in steps of 100 ms; the gateway reads the counters
        # once a second and the page hears from it every 500 ms. Running before the page opens, then
        # preset just below the wrap, so that it wraps while the page shows it.
        c = self.gw.client()
        try:
            self.assertFalse(c.write_coil(0, True, slave=4).isError())
            time.sleep(1.5)
            self.open_module("rate")
            self.assertFalse(c.write_registers(HR_PRESETS, [0xFFFF, 0xFFD0], slave=4).isError())
        finally:
            c.close()
        cells = lambda: self.driver.find_element(By.ID, "cnt0").find_elements(By.TAG_NAME, "td")
        self.wait(lambda: int(cells()[1].text) >= 0xFFFFFFD0, message="the preset shown")
        # Every rate shown from the first that the page computed after the preset on.
        values, rates, start = [], [], cells()[3].text
        deadline = time.monotonic() + 9
        while time.monotonic() < deadline:
            row = cells()
            values.append(int(row[1].text))
            if rates or row[3].text != start:
                rates.append(row[3].text)
            time.sleep(0.1)
        self.assertTrue(max(values) >= 0xFFFFFFF0 and values[-1] < 1000, f"no wrap seen: {values[0]} .. {values[-1]}")
        self.assertTrue(rates, "no rate shown")
        for r in sorted(set(rates)):
            # A second of counting in steps of 100 ms: 9 to 11 counts.
            self.assertTrue(r.endswith(" /s") and 8.5 <= float(r[:-3].replace(",", ".")) <= 11.5,
                            f"{r} in {sorted(set(rates))}")

    def test_a_module_without_writes_shows_no_actions_and_a_refused_action_says_so(self):
        self.open_module("ro")
        self.assertIn("zakázány konfigurací", self.text("#souhrn"))
        self.assertFalse(self.driver.find_elements(By.CSS_SELECTOR, "#citace button"))
        self.assertFalse(self.driver.find_element(By.ID, "hromadne").is_displayed())
        # A page opened while a's writes were on, then the configuration turns them off.
        self.open_module("a")
        try:
            self.modules["a"]["writes"] = "no"
            self.reload()
            self.driver.find_element(By.CSS_SELECTOR, '#hromadne button[data-cmd="status/clear"]').click()
            self.wait(lambda: self.driver.find_element(By.ID, "vysledek").get_attribute("data-result") == "refused",
                      message="refused")
            self.assertEqual(self.text("#vysledek"), "odmítnuto: zápis do modulu „a“ konfigurace nepovoluje")
        finally:
            self.modules["a"]["writes"] = "yes"
            self.reload()

    def test_the_page_connects_again_when_the_server_comes_back(self):
        self.driver.get(self.base + "/")
        cell = lambda: int(self.driver.find_element(By.CSS_SELECTOR, '#linky tr[data-line="lan"] td:nth-child(2)').text)
        self.wait(lambda: self.text("#spojeni") == "živě", message="live")
        # Another [http] restarts the server, which ends every stream.
        self.__class__.streams = 9
        self.reload(lines_change=False)
        restarted = [l for l in self.gw.log if f"HTTP (metriky a API) naslouchá na 127.0.0.1:{self.http_port}" in l]
        self.assertEqual(len(restarted), 2, "the HTTP side started again on its port")
        after = cell()
        self.wait(lambda: cell() > after, message="figures from the new server without a reload of the page")
        self.assertEqual(self.text("#spojeni"), "živě")

    def reload(self, lines_change=True):
        with open(self.gw.ini, "w") as f:
            f.write(self.ini())
        self.gw.proc.send_signal(signal.SIGHUP)
        self.gw.wait_log(r"konfigurace načtena znovu")
        if lines_change:
            self.gw.wait_online("a")


if __name__ == "__main__":
    e2e.BIN = sys.argv.pop(1)
    SHOTS = os.path.abspath(sys.argv.pop(1))
    os.makedirs(SHOTS, exist_ok=True)
    unittest.main(verbosity=2)
