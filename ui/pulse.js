// Moves the pulsing dots and the spinner a few times a second instead of on
// every display frame. Each step repaints only the element it changes, and a
// page that is hidden (its window minimised or unmapped) takes no steps, so a
// session that runs for hours costs the customer next to nothing.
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
