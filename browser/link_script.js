// Runs in the top frame of every browser pane page, before the page's own scripts: an "Open
// externally" menu on links (right click, or a long touch) and Alt+Space for the agent panel.
// Both only navigate to addresses the pane's handler acts on and never loads.
(() => {
  const LONG_PRESS_MS = 600;
  let menu = null;
  let timer = null;

  const linkOf = (target) => (target instanceof Element ? target.closest('a[href]') : null);

  const removeMenu = () => {
    if (menu) menu.remove();
    menu = null;
  };

  const cancelTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  const addressOf = (link) => {
    if (typeof link.href === 'string') return link.href;
    try {
      return new URL(link.getAttribute('href'), document.baseURI).href;  // an SVG link
    } catch (_) {
      return '';
    }
  };

  const showMenu = (link, x, y) => {
    removeMenu();
    const address = addressOf(link);
    if (!/^https?:/i.test(address)) return;
    const button = document.createElement('button');
    button.textContent = 'Open externally';
    button.setAttribute('role', 'menuitem');
    const left = Math.max(8, Math.min(x, window.innerWidth - 188));
    const top = Math.max(8, Math.min(y, window.innerHeight - 52));
    button.style.cssText = [
      'position:fixed', 'z-index:2147483647', `left:${left}px`, `top:${top}px`, 'padding:12px 20px',
      'min-height:44px', 'border:1px solid #666', 'border-radius:12px', 'background:#242427', 'color:#fff',
      'font:14px system-ui', 'box-shadow:0 8px 30px #0006', 'cursor:pointer',
    ].join(';');
    button.addEventListener('click', (event) => {
      if (!event.isTrusted) return;
      event.preventDefault();
      window.location.href = 'tolvek-external-link://open?url=' + encodeURIComponent(address);
      removeMenu();
    });
    document.documentElement.appendChild(button);
    button.focus();
    menu = button;
  };

  document.addEventListener('contextmenu', (event) => {
    if (!event.isTrusted) return;
    const link = linkOf(event.target);
    if (!link) return;
    event.preventDefault();
    showMenu(link, event.clientX, event.clientY);
  }, true);

  document.addEventListener('pointerdown', (event) => {
    if (menu && !menu.contains(event.target)) removeMenu();
    const link = linkOf(event.target);
    if (!link || event.pointerType !== 'touch') return;
    cancelTimer();
    const x = event.clientX;
    const y = event.clientY;
    timer = setTimeout(() => {
      timer = null;
      showMenu(link, x, y);
    }, LONG_PRESS_MS);
  }, true);
  for (const name of ['pointerup', 'pointercancel', 'pointermove']) document.addEventListener(name, cancelTimer, true);

  const typingInto = (target) =>
    target instanceof Element &&
    target.closest('input, textarea, [contenteditable="true"], [role="textbox"]') !== null;

  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') removeMenu();
    if (event.code !== 'Space' || !event.altKey || event.ctrlKey || event.metaKey) return;
    if (typingInto(event.target)) return;
    event.preventDefault();
    window.location.href = 'tolvek-zun-panel://toggle';
  }, true);
})();
