"""The labeller's page in a real browser: headless Chromium, driven by Selenium, paints strokes
of three labels with the pointer on a sample picture, waits for the overlay, checks that a
region it did not paint is labelled right, undoes a stroke, saves the model (which must be the
model of the command line the page shows), reloads the page and finds the strokes again, and
stops the server with SIGINT.

Run by CTest (label "browser") with the program's path in TAMREL and the sample picture's in
TAMREL_PICTURE; TAMREL_LABELLER_SCREENSHOT names where the page's screenshot goes, if anywhere.
"""

import json
import os
import shlex
import shutil
import signal
import subprocess
import time

import pytest

selenium = pytest.importorskip("selenium")
from selenium import webdriver  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

TAMREL = os.environ.get("TAMREL", "tamrel")
PICTURE = os.environ.get("TAMREL_PICTURE", "examples/textures_a.png")

# Strokes of three labels, in pixels of the picture (textures_a.png): the lunar surface at the
# top left, the galaxies in the middle, the retina at the bottom.
STROKES = {
    1: [[(30, 30), (150, 50), (200, 30)], [(20, 150), (90, 200)]],
    2: [[(260, 100), (330, 160)], [(380, 200), (430, 130)]],
    3: [[(250, 390), (400, 430)], [(330, 330), (450, 350)]],
}
# Pixels that no stroke comes near, with the label the model must give them.
UNPAINTED = [((40, 250), 1), ((320, 245), 2), ((215, 455), 3)]


@pytest.fixture
def server(tmp_path):
    picture = tmp_path / "textures_a.png"
    shutil.copy(PICTURE, picture)
    session = tmp_path / "session"
    process = subprocess.Popen(
        [TAMREL, "label", "--seed", "3", "--threads", "4", "--session", str(session),
         str(picture)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    assert "open http://127.0.0.1:" in line, line + process.stderr.read()
    address = line.split("open ", 1)[1].strip()
    yield {"address": address, "session": session, "process": process, "dir": tmp_path}
    if process.poll() is None:
        process.kill()
        process.wait()


@pytest.fixture
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1400,900",
                     "--force-device-scale-factor=1"]:
        options.add_argument(argument)
    service = Service(executable_path=shutil.which("chromedriver")
                                      or "/usr/bin/chromedriver")
    driver = webdriver.Chrome(options=options, service=service)
    yield driver
    driver.quit()


def wait(driver, condition, what, timeout=30):
    WebDriverWait(driver, timeout, poll_frequency=0.05).until(
        lambda d: d.execute_script(condition), message=what)


def wait_for_overlay(driver):
    """Until the page has drawn the overlay of the session's latest version."""
    wait(driver, "return page.state && page.state.trained && "
                 "canvas.dataset.version === String(page.state.version)",
         "the overlay of the latest stroke")


def screen(driver, x, y):
    """Where pixel (x, y) of the picture is, from the canvas's centre, in CSS pixels."""
    return driver.execute_script(
        "const box = canvas.getBoundingClientRect();"
        "return [page.x + (arguments[0] + 0.5) * page.scale - box.width / 2,"
        "        page.y + (arguments[1] + 0.5) * page.scale - box.height / 2];", x, y)


def paint(driver, canvas, label, points):
    """Paints one stroke with the pointer: the label's key, then press, moves and release."""
    before = driver.execute_script("return page.state.version")
    canvas.send_keys(str(label))
    actions = ActionChains(driver, duration=20)
    first = screen(driver, *points[0])
    actions.move_to_element_with_offset(canvas, round(first[0]), round(first[1]))
    actions.click_and_hold()
    for (ax, ay), (bx, by) in zip(points, points[1:]):
        for step in range(1, 9):
            t = step / 8
            sx, sy = screen(driver, ax + (bx - ax) * t, ay + (by - ay) * t)
            actions.move_to_element_with_offset(canvas, round(sx), round(sy))
    actions.release()
    actions.perform()
    wait(driver, f"return page.state.version > {before}", "the stroke's answer")


def shown_colour(driver, x, y):
    """The colour the canvas shows at pixel (x, y) of the picture, as #rrggbb."""
    return driver.execute_script(
        "const ratio = window.devicePixelRatio || 1;"
        "const sx = Math.round((page.x + (arguments[0] + 0.5) * page.scale) * ratio);"
        "const sy = Math.round((page.y + (arguments[1] + 0.5) * page.scale) * ratio);"
        "const [r, g, b] = context.getImageData(sx, sy, 1, 1).data;"
        "return '#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('');", x, y)


def label_colours(driver):
    return {label["label"]: label["colour"]
            for label in driver.execute_script("return page.state.labels")}


def stroke_count(driver):
    return driver.execute_script("return page.state.images[0].strokes")


def test_paint_watch_undo_save_reload(server, browser):
    driver = browser
    driver.get(server["address"])
    wait(driver, "return page.state !== null && page.scale > 0", "the session's state")
    canvas = driver.find_element(By.ID, "canvas")

    # The two labels a session starts with, renamed on the page, and a third one.
    for i, name in enumerate(["lunar surface", "galaxies"]):
        field = driver.find_elements(By.CSS_SELECTOR, "#labels input[type=text]")[i]
        field.click()
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(name + "\n")
        wait(driver, f"return page.state.labels[{i}].name === {json.dumps(name)}", "the rename")
    driver.find_element(By.ID, "newName").send_keys("retina")
    driver.find_element(By.ID, "addLabel").click()
    wait(driver, "return page.state.labels.length === 3", "the third label")
    driver.execute_script("setRadius(5)")

    for label, strokes in STROKES.items():
        for points in strokes:
            paint(driver, canvas, label, points)
    assert stroke_count(driver) == 6

    # The whole overlay, opaque, so that the canvas shows each pixel's label as it is.
    driver.execute_script("$('opacity').value = '100'; $('opacity').dispatchEvent(new Event('input'));")
    wait_for_overlay(driver)
    colours = label_colours(driver)
    for (x, y), label in UNPAINTED:
        assert shown_colour(driver, x, y) == colours[label], f"pixel {x}, {y}"
    latency = driver.execute_script("return page.measured")
    assert len(latency) >= 1

    # A wrong stroke, undone: the strokes and the overlay are those of before.
    paint(driver, canvas, 3, [(60, 250), (80, 260)])
    assert stroke_count(driver) == 7
    driver.find_element(By.ID, "undo").click()
    wait(driver, "return page.state.images[0].strokes === 6", "the undo")
    wait_for_overlay(driver)
    assert shown_colour(driver, 40, 250) == colours[1]

    # The screenshot of the README, at the page's usual opacity.
    driver.execute_script("$('opacity').value = '45'; $('opacity').dispatchEvent(new Event('input'));")
    wait_for_overlay(driver)
    time.sleep(0.3)
    if os.environ.get("TAMREL_LABELLER_SCREENSHOT"):
        driver.save_screenshot(os.environ["TAMREL_LABELLER_SCREENSHOT"])

    # Save: the model is that of the command line the page shows, byte for byte.
    driver.find_element(By.ID, "save").click()
    wait(driver, "return $('status').textContent.startsWith('saved')", "the saved model")
    model = server["session"] / "model.tamrel"
    command = shlex.split(driver.find_element(By.ID, "command").text)
    assert command[:4] == ["tamrel", "train", "-o", str(model)]
    again = server["dir"] / "again.tamrel"
    command[0], command[3] = TAMREL, str(again)
    subprocess.run(command, check=True, capture_output=True)
    assert again.read_bytes() == model.read_bytes()

    # Reloaded (the address no longer holds the token: the cookie does), the page finds the
    # strokes again, drawn where they were painted.
    assert "token" not in driver.current_url
    driver.refresh()
    wait(driver, "return page.state !== null && page.scale > 0", "the state after reloading")
    assert stroke_count(driver) == 6
    wait_for_overlay(driver)
    wait(driver, f"return true", "")
    time.sleep(0.5)
    for label, strokes in STROKES.items():
        x, y = strokes[0][0]
        assert shown_colour(driver, x, y) == colours[label], f"stroke of label {label}"
    strokes = json.loads(driver.execute_script(
        "return fetch('/api/images/0/strokes').then((r) => r.text())"))
    assert [s["label"] for s in strokes["strokes"]] == [1, 1, 2, 2, 3, 3]

    # Ctrl-C stops the server cleanly, every stroke kept.
    server["process"].send_signal(signal.SIGINT)
    assert server["process"].wait(timeout=20) == 0
    log = json.loads((server["session"] / "strokes.json").read_text())
    assert len(log["strokes"]) == 6
