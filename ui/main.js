// The code-entry page: takes the code, calls `redeem`, and draws every status
// the core pushes. Uses the bridge `__SHELL__` and the texts of i18n.js.

const $ = (id) => document.getElementById(id);

let last = null;
let lockTimer = null;

function invoke(cmd, args) {
  try {
    return Promise.resolve(window.__SHELL__.core.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}
const ignore = () => {};

// ASCII digits only, at most nine, in groups of three joined by "-".
function formatCode(text) {
  const digits = String(text).replace(/[^0-9]/g, "").slice(0, 9);
  return (digits.match(/.{1,3}/g) || []).join("-");
}

function lockText(until) {
  const time = new Date(until * 1000).toLocaleTimeString(LANG === "he" ? "he-IL" : undefined, {
    hour: "2-digit",
    minute: "2-digit",
  });
  return t("locked", { time });
}

function setNotice(text, warn) {
  const notice = $("notice");
  notice.textContent = text;
  notice.className = warn ? "notice warn" : "notice";
}

function show(section) {
  for (const id of ["idle", "busy", "session"]) $(id).hidden = id !== section;
}

function refreshStatus() {
  invoke("status").then(render, ignore);
}

function renderIdle(s) {
  show("idle");
  const until = s.locked_until;
  const locked = typeof until === "number" && until !== 0 && until * 1000 > Date.now();
  $("code").disabled = locked;
  $("connect").disabled = locked;

  const notice = typeof s.notice === "string" ? s.notice : null;
  const text = locked ? lockText(until) : notice ? t(notice) : "";
  setNotice(text, notice !== null && notice !== "ended" && notice !== "stopped");

  if (locked) lockTimer = setTimeout(refreshStatus, until * 1000 - Date.now() + 500);

  const m = s.missing || {};
  const required = !!(m.screen_recording || m.accessibility);
  $("perms").hidden = !(required || m.full_disk_access);
  $("perms-required").hidden = !required;
  $("perm-screen").hidden = !m.screen_recording;
  $("perm-ax").hidden = !m.accessibility;
  $("perm-fda").hidden = !m.full_disk_access;
  $("perm-fda").classList.toggle("separated", required);

  if (!locked) $("code").focus();
}

function staffName(s) {
  return typeof s.staff_name === "string" && s.staff_name !== "" ? s.staff_name : "Vextora";
}

function render(s) {
  if (!s || typeof s !== "object") return;
  last = s;
  clearTimeout(lockTimer);
  lockTimer = null;
  switch (s.state) {
    case "idle":
      renderIdle(s);
      break;
    case "redeeming":
      show("busy");
      $("busy-text").textContent = t("redeeming");
      $("cancel").hidden = true;
      break;
    case "connecting":
    case "online":
      show("busy");
      $("busy-text").textContent = t(s.state, { name: staffName(s) });
      $("cancel").hidden = false;
      break;
    case "in_session":
      show("session");
      $("session-text").textContent = t("in_session", { name: s.admin_name });
      break;
    default:
      break;
  }
}

function submitCode(e) {
  e.preventDefault();
  const field = $("code");
  const text = field.value;
  if ((text.match(/[0-9]/g) || []).length !== 9) {
    setNotice(t("format"), true);
    return;
  }
  invoke("redeem", { code: text }).then(
    () => {
      field.value = "";
    },
    (err) => {
      const kind = err && typeof err === "object" ? err.error : null;
      if (kind === "locked") render({ state: "idle", locked_until: err.until });
      else if (kind === "format") setNotice(t("format"), true);
      else if (kind === "permissions") render({ state: "idle", notice: "permissions", missing: err.missing });
    },
  );
}

applyTexts();
document.addEventListener("langchange", () => {
  if (last) render(last);
});
$("lang").addEventListener("change", (e) => setLang(e.target.value));
// The field's length limit would cut an inserted text before it is formatted
// (" 123-456-789" would keep 123-456-78): an insertion that would pass the
// limit is formatted whole, then limited. Shorter ones, typing among them,
// take the input path below.
$("code").addEventListener("beforeinput", (e) => {
  const field = e.target;
  if (!String(e.inputType).startsWith("insert") || field.maxLength < 0) return;
  const text = e.data ?? (e.dataTransfer ? e.dataTransfer.getData("text/plain") : null);
  if (typeof text !== "string") return;
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  const whole = field.value.slice(0, start) + text + field.value.slice(end);
  if (whole.length <= field.maxLength) return;
  e.preventDefault();
  field.value = formatCode(whole).slice(0, field.maxLength);
});
$("code").addEventListener("input", (e) => {
  e.target.value = formatCode(e.target.value);
});
$("form").addEventListener("submit", submitCode);
$("cancel").addEventListener("click", () => invoke("stop").catch(ignore));
$("stop").addEventListener("click", () => invoke("stop").catch(ignore));
$("open-perms").addEventListener("click", () => invoke("request_permissions").catch(ignore));
$("open-fda").addEventListener("click", () => invoke("request_full_disk_access").catch(ignore));
$("recheck").addEventListener("click", () => invoke("refresh_permissions").catch(ignore));
window.addEventListener("focus", () => invoke("refresh_permissions").catch(ignore));

invoke("flavor").then((flavor) => {
  if (flavor !== "prod") {
    $("flavor").textContent = String(flavor);
    $("flavor").hidden = false;
  }
}, ignore);
try {
  Promise.resolve(window.__SHELL__.event.listen("status", (e) => render(e && e.payload))).catch(ignore);
} catch (e) {
  // No bridge: nothing will be pushed.
}
refreshStatus();
