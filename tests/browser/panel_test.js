// Drives the launcher's web panel in Debian's chromium against the real launcher and the
// development lobby. Writes screenshots of the logged-out and logged-in page into SHOT_DIR.
"use strict";

const { chromium } = require("playwright-core");
const { spawn } = require("child_process");
const assert = require("assert/strict");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");
const http = require("http");

const LAUNCHER_BIN = process.env.LAUNCHER_BIN;
const DEVLOBBY_BIN = process.env.DEVLOBBY_BIN;
const REPO_ROOT = process.env.REPO_ROOT;
const SHOT_DIR = process.env.SHOT_DIR || process.cwd();
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

function freePort(udp) {
  if (udp) {
    const dgram = require("dgram");
    return new Promise((resolve) => {
      const s = dgram.createSocket("udp4");
      s.bind(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
    });
  }
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

// Starts a program and resolves once a line of its standard output matches `re`.
function startAndWait(cmd, args, opts, re, what) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { ...opts, stdio: ["ignore", "pipe", "inherit"] });
    let buf = "", done = false;
    const timer = setTimeout(() => { if (!done) { done = true; reject(new Error(what + " did not start:\n" + buf)); } }, 30000);
    child.stdout.on("data", (d) => {
      buf += d.toString();
      const m = buf.match(re);
      if (m && !done) { done = true; clearTimeout(timer); resolve({ child, match: m, output: () => buf }); }
    });
    child.on("exit", (code) => { if (!done) { done = true; clearTimeout(timer); reject(new Error(what + " exited " + code + ":\n" + buf)); } });
  });
}

function lobbyRequest(port, method, p, body, token) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? "" : JSON.stringify(body);
    const headers = { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data) };
    if (token) headers.Authorization = "Token " + token;
    const req = http.request({ host: "127.0.0.1", port, method, path: "/api" + p, headers }, (res) => {
      let out = "";
      res.on("data", (d) => (out += d));
      res.on("end", () => { try { resolve(JSON.parse(out)); } catch (e) { resolve(out); } });
    });
    req.on("error", reject);
    req.end(data);
  });
}

async function main() {
  const children = [];
  let browser;
  try {
    const lobby = await startAndWait(DEVLOBBY_BIN, ["--listen", "127.0.0.1:0"], {},
      /listening on 127\.0\.0\.1:(\d+)/, "devlobby");
    children.push(lobby.child);
    const lobbyPort = Number(lobby.match[1]);

    const apiPort = await freePort();
    const cwd = fs.mkdtempSync(path.join(os.tmpdir(), "launcher-browser-"));
    const env = {
      ...process.env,
      API_PORT: String(apiPort),
      DS_TCP_PORT: String(await freePort()), GAME_TCP_PORT: String(await freePort()),
      DS_UDP_PORT: String(await freePort(true)), GAME_UDP_PORT: String(await freePort(true)),
      LOBBY_URL: `ws://127.0.0.1:${lobbyPort}/ws`,
      LOBBY_REST_URL: `http://127.0.0.1:${lobbyPort}/api`,
      DS_PATH: path.join(REPO_ROOT, "tests/simulators/ds_sim.py"),
      GAME_PATH: path.join(REPO_ROOT, "tests/simulators/game_sim.py"),
      XDG_CONFIG_HOME: fs.mkdtempSync(path.join(os.tmpdir(), "launcher-xdg-")),
    };
    const launcher = await startAndWait(LAUNCHER_BIN, [], { cwd, env },
      /\[launcher\] running\. Press Ctrl\+C to stop\./, "launcher");
    children.push(launcher.child);
    const base = `http://127.0.0.1:${apiPort}`;

    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    const page = await browser.newPage({ viewport: { width: 900, height: 1000 } });
    const apiCalls = [];
    page.on("request", (r) => apiCalls.push(r.method() + " " + new URL(r.url()).pathname));

    // Logged out: only the authentication panel.
    await page.goto(base + "/");
    assert.equal(await page.title(), "Tarnwick MP — Launcher");
    await page.locator("#login-line", { hasText: "Not logged in" }).waitFor();
    await page.locator("#status-bar .item").first().waitFor();
    assert.equal(await page.isVisible("#auth-panel"), true);
    assert.equal(await page.isVisible("#controls-panel"), false);
    assert.equal(await page.isVisible("#rooms-panel"), false);
    assert.equal(await page.isVisible("#auth-msg"), false, "message area hidden until its first message");
    await page.screenshot({ path: path.join(SHOT_DIR, "panel-logged-out.png"), fullPage: true });

    // A wrong password shows the lobby's refusal; registration then logs in.
    await page.fill("#username", "ann");
    await page.fill("#password", "pw-ann-1");
    await page.click("#login-btn");
    await page.locator("#auth-msg.err").waitFor();
    await page.click("#register-btn");
    // The message stays in the authentication panel, which log-in hides.
    await page.locator("#auth-msg.ok", { hasText: "Registered as ann" }).waitFor({ state: "attached" });
    await page.locator("#login-line", { hasText: "Logged in as: ann" }).waitFor();
    await page.locator("#controls-panel").waitFor({ state: "visible" });
    assert.equal(await page.isVisible("#auth-panel"), false);
    await page.waitForFunction((want) => document.getElementById("ds-path").value === want, env.DS_PATH);

    // Log out, then log in with the same account: the panels switch each time.
    // The authentication panel is hidden while logged in; its Logout is mirrored in the header.
    await page.click("#header-logout-btn");
    await page.locator("#auth-panel").waitFor({ state: "visible" });
    await page.locator("#login-line", { hasText: "Not logged in" }).waitFor();
    await page.click("#login-btn");
    await page.locator("#auth-msg.ok", { hasText: "Logged in as ann" }).waitFor({ state: "attached" });
    await page.locator("#rooms-panel").waitFor({ state: "visible" });

    // Save Paths with a blank field: the message, and no request.
    const before = apiCalls.filter((c) => c === "POST /api/config").length;
    await page.fill("#game-path", "   ");
    await page.click("#save-paths-btn");
    await page.locator("#controls-msg.err", { hasText: "Both paths are required" }).waitFor();
    assert.equal(apiCalls.filter((c) => c === "POST /api/config").length, before);
    await page.fill("#game-path", env.GAME_PATH);
    await page.click("#save-paths-btn");
    await page.locator("#controls-msg.ok", { hasText: "Config saved" }).waitFor();
    assert.equal(await page.isVisible("#saved-marker.show"), true);

    // Start and stop the DS simulator: the row follows.
    await page.click("#ds-start-btn");
    await page.locator("#controls-msg.ok", { hasText: /^DS started \(PID \d+\)$/ }).waitFor();
    await page.locator("#ds-state", { hasText: "Running" }).waitFor();
    await page.click("#ds-start-btn");
    await page.locator("#controls-msg.err", { hasText: /^ds already running \(pid \d+\)$/ }).waitFor();
    await page.click("#ds-stop-btn");
    await page.locator("#controls-msg.ok", { hasText: "DS stopped" }).waitFor({ timeout: 15000 });
    await page.locator("#ds-state", { hasText: "Stopped" }).waitFor();

    // Create a room whose name holds markup: shown literally, never interpreted.
    const markup = "<b>bold</b> & <img src=x onerror=alert(1)>";
    await page.fill("#room-name", markup);
    await page.click("#create-btn");
    await page.locator("#rooms-msg.ok", { hasText: "Room created" }).waitFor();
    await page.locator("#active-room").waitFor({ state: "visible" });
    assert.equal(await page.textContent("#active-room .accent"), "Active room: " + markup);
    assert.equal(await page.locator("#active-room b").count(), 0);
    const card = page.locator("#room-list .card", { hasText: markup });
    await card.waitFor();
    assert.equal(await page.locator("#room-list img").count(), 0);
    await page.screenshot({ path: path.join(SHOT_DIR, "panel-logged-in.png"), fullPage: true });

    // Leave it, then join a room another player made.
    await page.click("#active-room button");
    await page.locator("#rooms-msg.ok", { hasText: "Left room" }).waitFor();
    assert.equal(await page.isVisible("#active-room"), false);
    const bob = await lobbyRequest(lobbyPort, "POST", "/accounts/register/",
      { username: "bob", password: "pw-bob-1", display_name: "bob", password_confirm: "pw-bob-1" });
    const room = await lobbyRequest(lobbyPort, "POST", "/lobby/rooms/", { name: "Bob's room" }, bob.token);
    assert.ok(room.id, JSON.stringify(room));
    await page.evaluate(() => loadRooms());
    const bobCard = page.locator("#room-list .card", { hasText: "Bob's room" });
    await bobCard.waitFor();
    assert.ok((await bobCard.textContent()).includes(String(room.id).substring(0, 8)));
    await bobCard.locator("button", { hasText: "Join" }).click();
    await page.locator("#rooms-msg.ok", { hasText: "Joined room" }).waitFor();
    // The active room follows once /api/rooms/active has answered.
    await page.locator("#active-room .accent", { hasText: "Active room: Bob's room" }).waitFor();

    // The API going away: "API unreachable" within 10 s.
    launcher.child.kill("SIGKILL");
    await page.locator("#status-bar", { hasText: "API unreachable" }).waitFor({ timeout: 12000 });
    console.log("browser panel test passed; screenshots in " + SHOT_DIR);
  } finally {
    if (browser) await browser.close();
    for (const c of children) { try { c.kill("SIGKILL"); } catch (e) { /* gone */ } }
  }
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
