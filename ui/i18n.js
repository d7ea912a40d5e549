// Texts of both pages in Hebrew and English, the page's language, and the
// motion both pages share. Loaded after dev-stub.js and before the page's own
// script; the names below are page-wide.

const LANGS = ["he", "en"];
const LANG_KEY = "qrd-lang";

const TEXTS = {
  he: {
    title: "תמיכה מרחוק",
    lead: "הקלידו את הקוד שקיבלתם מנציג Vextora",
    connect: "התחברות",
    cancel: "ביטול",
    stop: "הפסקת השליטה",
    redeeming: "בודקים את הקוד…",
    connecting: "מתחברים לנציג {name}…",
    online: "מחוברים. ממתינים לנציג {name}…",
    in_session: "{name} שולט/ת במחשב שלך",
    session_hint: "אפשר להפסיק בכל רגע. כשגישה לקבצים מותרת, הנציג יכול לצפות בקבצים במחשב הזה ולנהל אותם.",
    idle_hint: "במהלך התמיכה הנציג רואה את המסך, וכשגישה לקבצים מותרת, יכול גם לצפות בקבצים במחשב ולנהל אותם.",
    banner: "{name} מ-Vextora שולט/ת במחשב",
    banner_hide: "הסתרה",
    banner_show: "הצגה",
    code_invalid: "הקוד לא התקבל. בדקו אותו ונסו שוב.",
    format: "הקוד הוא 9 ספרות, למשל 123-456-789.",
    locked: "יותר מדי ניסיונות. אפשר לנסות שוב בשעה {time}.",
    network: "אין חיבור לשרת. בדקו את החיבור לאינטרנט ונסו שוב.",
    server: "תקלה בשרת. נסו שוב בעוד רגע.",
    ended: "התמיכה הסתיימה.",
    stopped: "השליטה הופסקה.",
    closed: "החיבור נסגר.",
    connect_failed: "לא הצלחנו להתחבר. בקשו מהנציג קוד חדש.",
    permissions: "לפני שמתחילים צריך לאשר הרשאות.",
    perms_lead: "כדי שהנציג יוכל לראות את המסך ולעזור, צריך לאשר ב'הגדרות המערכת':",
    perm_screen: "הקלטת מסך",
    perm_ax: "נגישות (שליטה בעכבר ובמקלדת)",
    perms_open: "פתיחת הגדרות המערכת",
    perm_fda: "גישה מלאה לדיסק",
    recommended: "מומלץ",
    perm_fda_hint: "כדי שהנציג יוכל לנהל קבצים בלי הפרעות. בלי ההרשאה הזו, macOS ישאל על המסך בכל פעם שהנציג פותח את ״שולחן העבודה״, ״מסמכים״ או ״הורדות״.",
    perm_fda_open: "פתיחת ״גישה מלאה לדיסק״",
    recheck: "בדיקה חוזרת",
  },
  en: {
    title: "Remote support",
    lead: "Type the code you got from your Vextora representative",
    connect: "Connect",
    cancel: "Cancel",
    stop: "Stop control",
    redeeming: "Checking the code…",
    connecting: "Connecting to {name}…",
    online: "Connected. Waiting for {name}…",
    in_session: "{name} is controlling your computer",
    session_hint: "You can stop at any time. When file access is allowed, the representative can view and manage files on this computer.",
    idle_hint: "During support the representative sees your screen and, when file access is allowed, can also view and manage files on this computer.",
    banner: "{name} from Vextora is controlling this computer",
    banner_hide: "Hide",
    banner_show: "Show",
    code_invalid: "The code was not accepted. Check it and try again.",
    format: "The code is 9 digits, for example 123-456-789.",
    locked: "Too many attempts. You can try again at {time}.",
    network: "No connection to the server. Check your internet connection and try again.",
    server: "Server problem. Try again in a moment.",
    ended: "Support has ended.",
    stopped: "Control was stopped.",
    closed: "The connection was closed.",
    connect_failed: "Could not connect. Ask the representative for a new code.",
    permissions: "Permissions are needed before we start.",
    perms_lead: "So the representative can see the screen and help, allow in System Settings:",
    perm_screen: "Screen Recording",
    perm_ax: "Accessibility (mouse and keyboard control)",
    perms_open: "Open System Settings",
    perm_fda: "Full Disk Access",
    recommended: "Recommended",
    perm_fda_hint: "Lets the representative manage files without interruptions. Without it, macOS asks on screen each time they open Desktop, Documents or Downloads.",
    perm_fda_open: "Open Full Disk Access",
    recheck: "Check again",
  },
};

function readStoredLang() {
  try {
    return window.localStorage.getItem(LANG_KEY);
  } catch (e) {
    return null;
  }
}

// The address's "lang" parameter (used by the preview), else the stored
// choice, else Hebrew.
function initialLang() {
  let fromQuery = null;
  try {
    fromQuery = new URLSearchParams(window.location.search).get("lang");
  } catch (e) {
    fromQuery = null;
  }
  if (LANGS.includes(fromQuery)) return fromQuery;
  const stored = readStoredLang();
  if (LANGS.includes(stored)) return stored;
  return "he";
}

let LANG = initialLang();

// The text of `key` in the page's language, else in English, else the key;
// each {name} of `vars` is replaced literally (no $-patterns).
function t(key, vars) {
  const own = TEXTS[LANG] && TEXTS[LANG][key];
  const en = TEXTS.en[key];
  let text = own ? own : en ? en : key;
  if (vars) {
    for (const name of Object.keys(vars)) {
      text = text.split("{" + name + "}").join(String(vars[name]));
    }
  }
  return text;
}

function applyTexts() {
  const root = document.documentElement;
  root.lang = LANG;
  root.dir = LANG === "he" ? "rtl" : "ltr";
  for (const el of document.querySelectorAll("[data-t]")) {
    el.textContent = t(el.getAttribute("data-t"));
  }
  const select = document.getElementById("lang");
  if (select) select.value = LANG;
  document.dispatchEvent(new Event("langchange"));
}

function setLang(lang) {
  if (!LANGS.includes(lang) || lang === LANG) return;
  LANG = lang;
  try {
    window.localStorage.setItem(LANG_KEY, lang);
  } catch (e) {
    // Without storage the choice holds for this page only.
  }
  applyTexts();
}

// The other window changed the stored choice; follow it without storing.
window.addEventListener("storage", (e) => {
  if (e.key !== LANG_KEY) return;
  if (!LANGS.includes(e.newValue) || e.newValue === LANG) return;
  LANG = e.newValue;
  applyTexts();
});

// The pulsing dot and the spinner of both pages move a few times a second
// instead of on every display frame. Each step repaints only the element it
// changes, and a page that is hidden (its window minimised or unmapped) takes
// no steps, so a session that runs for hours costs the customer next to nothing.
(() => {
  const PULSE_MS = 1400; // opacity 1 → 0.3 → 1
  const PULSE_LOW = 0.3;
  const SPIN_MS = 900; // one turn
  const PULSE_STEPS = 6; // per period: a step every 233 ms, the last at 0.3
  const SPIN_STEPS = 8; // per turn: a step every 112.5 ms

  let timer = null;
  const shown = (el) => el.getClientRects().length > 0;

  function pulseAt(now) {
    const phase = (now % PULSE_MS) / PULSE_MS;
    const step = Math.floor(phase * PULSE_STEPS) / PULSE_STEPS;
    // Eased both ways, as a cosine: full at the ends of the period, lowest halfway.
    return 1 - (1 - PULSE_LOW) * (0.5 - 0.5 * Math.cos(2 * Math.PI * step));
  }

  function tick() {
    timer = null;
    if (document.hidden) return;
    const now = Date.now();
    let next = Infinity;
    const dots = [...document.querySelectorAll(".dot")].filter(shown);
    if (dots.length) {
      const opacity = pulseAt(now).toFixed(3);
      for (const el of dots) if (el.style.opacity !== opacity) el.style.opacity = opacity;
      next = Math.min(next, PULSE_MS / PULSE_STEPS - (now % (PULSE_MS / PULSE_STEPS)));
    }
    const spinners = [...document.querySelectorAll(".spinner")].filter(shown);
    if (spinners.length) {
      const turn = Math.floor(((now % SPIN_MS) / SPIN_MS) * SPIN_STEPS) / SPIN_STEPS;
      const transform = `rotate(${turn * 360}deg)`;
      for (const el of spinners) if (el.style.transform !== transform) el.style.transform = transform;
      next = Math.min(next, SPIN_MS / SPIN_STEPS - (now % (SPIN_MS / SPIN_STEPS)));
    }
    // With nothing animated on screen, the next change of what is shown wakes it.
    if (Number.isFinite(next)) timer = setTimeout(tick, Math.max(next, 20));
  }

  function restart() {
    clearTimeout(timer);
    timer = null;
    if (!document.hidden) tick();
  }

  document.addEventListener("visibilitychange", restart);
  // Sections are shown and hidden through the hidden attribute.
  new MutationObserver(restart).observe(document.documentElement, {
    subtree: true,
    attributes: true,
    attributeFilter: ["hidden"],
  });
  restart();
})();
