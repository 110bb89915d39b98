#!/usr/bin/python3
"""The console in Debian's chromium, driven headless through chromedriver.

  console_browser.py browse SETTINGS.json   the walk through every page; exit 0 when all held
  console_browser.py metrics URL            /metrics parsed: each sample as name{labels}, a tab, its value

SETTINGS: url, password, secrets (texts no page may show), tcp_room, https_room,
failed_room, failed_reason, card_no, encoders, shots (folder for the screenshots).
"""
import json
import ssl
import sys
import urllib.error
import urllib.request

UNVERIFIED = ssl._create_unverified_context()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def fetch(url, cookie=None):
    opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=UNVERIFIED))
    request = urllib.request.Request(url, headers={"Cookie": cookie} if cookie else {})
    try:
        with opener.open(request, timeout=10) as answer:
            return answer.status, answer.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


def metrics(url):
    from prometheus_client.parser import text_string_to_metric_families
    status, text = fetch(url)
    assert status == 200, status
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            print(f"{sample.name}{{{labels}}}\t{sample.value!r}")


class Walk:
    def __init__(self, settings):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.s = settings
        self.failures = []
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,1000",
                         "--lang=zh-CN", "--ignore-certificate-errors", "--disable-dev-shm-usage"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        options.accept_insecure_certs = True
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.driver.set_page_load_timeout(20)

    def check(self, condition, what):
        if not condition:
            self.failures.append(what)
            print("FAILED: " + what, flush=True)

    def open(self, path):
        self.driver.get(self.s["url"] + path)

    def wait(self, condition, what):
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            WebDriverWait(self.driver, 10).until(lambda driver: condition())
        except Exception:
            self.check(False, what)

    def shot(self, name):
        self.driver.save_screenshot(f"{self.s['shots']}/console-{name}.png")

    def text(self, css):
        from selenium.webdriver.common.by import By
        return " ".join(e.text for e in self.driver.find_elements(By.CSS_SELECTOR, css))

    def no_secrets(self, page):
        source = self.driver.page_source
        for secret in self.s["secrets"]:
            self.check(secret not in source, f"{page} shows a secret")

    def sign_in(self, password):
        from selenium.webdriver.common.by import By
        field = self.driver.find_element(By.ID, "password")
        field.clear()
        field.send_keys(password)
        self.driver.find_element(By.ID, "signin").click()

    def rows(self):
        from selenium.webdriver.common.by import By
        return [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                for tr in self.driver.find_elements(By.CSS_SELECTOR, "#operations tr")[1:]]

    def cross_site_post(self):
        # A page of another origin posts the sign-in form to the console.
        page = ("data:text/html,<form id=f method=post action='" + self.s["url"] + "/signin'>"
                "<input name=password value='" + self.s["password"] + "'></form>"
                "<script>document.getElementById('f').submit()</script>")
        self.driver.get(page)
        self.check("403" in self.driver.page_source, "a cross-site form post was not refused")
        self.check(self.driver.get_cookie("lockgate_console") is None, "a cross-site post signed in")

    def walk(self):
        from selenium.webdriver.common.by import By
        self.cross_site_post()
        self.driver.get_log("browser")  # the other origin's own messages are not the console's
        self.driver.delete_all_cookies()
        self.open("/status")
        self.check(self.driver.current_url.endswith("/signin"), "the status page opened without a session")
        self.sign_in("not-the-password")
        self.wait(lambda: "密码错误 ！" in self.text("#message"), "a wrong password was not refused")
        self.check(self.driver.get_cookie("lockgate_console") is None, "a wrong password got a session")
        self.shot("signin")
        self.sign_in(self.s["password"])
        self.wait(lambda: self.driver.current_url.endswith("/status"), "the right password did not sign in")
        cookie = self.driver.get_cookie("lockgate_console") or {}
        self.check(cookie.get("httpOnly") is True, "the cookie is not HttpOnly")
        self.check(cookie.get("secure") is True, "the cookie is not Secure")
        self.check(cookie.get("sameSite") == "Strict", "the cookie is not SameSite=Strict")
        encoders = self.text("#encoders")
        for encoder in self.s["encoders"]:
            self.check(encoder in encoders, f"the status page lacks encoder {encoder}")
        self.check("正常" in self.text("#store"), "the status page does not show the store answering")
        self.no_secrets("status")
        self.shot("status")

        self.open("/operations")
        rows = self.rows()
        self.check(any(r[1] == "XML (TCP)" and r[3] == self.s["tcp_room"] and r[5] == "成功" for r in rows),
                   "the card over TCP is not in the operations")
        self.check(any(r[1] == "HTTPS" and r[3] == self.s["https_room"] and r[5] == "成功" for r in rows),
                   "the card over HTTPS is not in the operations")
        self.check(any(r[3] == self.s["failed_room"] and r[5] != "成功" and self.s["failed_reason"] in r[6]
                       for r in rows), "the failed card does not show its reason")
        self.no_secrets("operations")
        self.shot("operations")
        field = self.driver.find_element(By.ID, "filter-room")
        field.send_keys(self.s["https_room"])
        self.driver.find_element(By.ID, "filter").click()
        self.wait(lambda: "room=" in self.driver.current_url, "the filter was not sent")
        rows = self.rows()
        self.check(rows and all(self.s["https_room"] in r[3] for r in rows), "the room filter let other rooms in")

        self.open("/graphs")
        made = [int(e.get_attribute("data-count")) for e in
                self.driver.find_elements(By.CSS_SELECTOR, "#chart-hours rect.made")]
        failed = [int(e.get_attribute("data-count")) for e in
                  self.driver.find_elements(By.CSS_SELECTOR, "#chart-hours rect.failed")]
        self.check(sum(made) >= 2 and sum(failed) >= 1, f"the hours chart lacks the cards: {made} {failed}")
        self.check(self.driver.find_elements(By.CSS_SELECTOR, "#chart-failures rect"), "no failures chart")
        self.check(self.driver.find_elements(By.CSS_SELECTOR, "#chart-times rect.p99"), "no times chart")
        self.shot("graphs")

        self.open("/records")
        self.check(self.s["card_no"] in self.text("#records"), "the issue records lack the card")
        self.no_secrets("records")
        self.shot("records")
        session = "lockgate_console=" + self.driver.get_cookie("lockgate_console")["value"]
        status, csv = fetch(self.s["url"] + "/records.csv", session)
        self.check(status == 200 and self.s["card_no"] in csv, "the CSV export lacks the card")

        self.open("/status")
        self.driver.find_element(By.ID, "signout").click()
        self.wait(lambda: self.driver.current_url.endswith("/signin"), "signing out did not lead to the sign-in")
        self.open("/operations")
        self.check(self.driver.current_url.endswith("/signin"), "the session lived on after signing out")
        self.check(fetch(self.s["url"] + "/status", session)[0] == 303, "the old cookie still opens pages")

        errors = [entry for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]
        self.check(not errors, f"errors in the browser's console: {errors}")

    def close(self):
        self.driver.quit()


def browse(path):
    with open(path, encoding="utf-8") as f:
        settings = json.load(f)
    walk = Walk(settings)
    try:
        walk.walk()
    finally:
        walk.close()
    print("browser walk: " + ("all held" if not walk.failures else f"{len(walk.failures)} failed"))
    return 0 if not walk.failures else 1


if __name__ == "__main__":
    if sys.argv[1] == "metrics":
        metrics(sys.argv[2])
        sys.exit(0)
    sys.exit(browse(sys.argv[2]))
