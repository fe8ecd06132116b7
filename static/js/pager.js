// The page window under a list: first, previous, a run of page numbers,
// next, last and a field to jump to any page. The kinds of the entries are
// those of the service's window: 1 previous, 2 a page, 3 the current page,
// 5 next.
import { el } from './api.js';

/** The service's window for `page` of `pages`, for lists paged in the page. */
export function pageWindow(page, pages) {
  const out = [];
  if (pages < 1) return [{ A: 3, V: 1 }];
  if (page > 1) out.push({ A: 1, V: page - 1 });
  const from = Math.max(1, Math.min(page - 2, pages - 4));
  const to = Math.min(pages, from + 4);
  for (let v = from; v <= to; v++) out.push({ A: v === page ? 3 : 2, V: v });
  if (page < pages) out.push({ A: 5, V: page + 1 });
  return out;
}

/** The page to go to for what was typed into the field, or null. */
export function pageFromField(text, pages) {
  const n = Number(String(text).trim());
  if (!Number.isInteger(n) || n < 1 || pages < 1) return null;
  return Math.min(n, pages);
}

/**
 * Fills `nav` for {Num, Page, Page_size (pages), Pages (window)}; `onPage(n)`
 * is called with the page the operator picks.
 */
export function renderPager(nav, data, noun, onPage) {
  nav.replaceChildren();
  if (!data || !Array.isArray(data.Pages)) return;
  const pages = Math.max(data.Page_size, 0);
  const go = (v, text, kind, label) => {
    const button = el('button', { type: 'button', text, 'aria-label': label || null });
    button.dataset.page = String(v);
    button.dataset.kind = String(kind);
    if (kind === 3) button.setAttribute('aria-current', 'page');
    else button.addEventListener('click', () => onPage(v));
    return button;
  };
  if (pages > 1 && data.Page > 1) nav.append(go(1, '« First', 'first', 'First page'));
  for (const entry of data.Pages) {
    if (entry.A === 1) nav.append(go(entry.V, '‹ Previous', 1, `Previous page, ${entry.V}`));
    else if (entry.A === 5) nav.append(go(entry.V, 'Next ›', 5, `Next page, ${entry.V}`));
    else nav.append(go(entry.V, String(entry.V), entry.A === 3 ? 3 : 2));
  }
  if (pages > 1 && data.Page < pages) nav.append(go(pages, 'Last »', 'last', `Last page, ${pages}`));
  if (pages > 1) {
    const field = el('input', {
      type: 'number', min: '1', max: String(pages), inputmode: 'numeric', class: 'page-field',
      'aria-label': `Page number, 1 to ${pages}`, placeholder: 'page',
    });
    const form = el('form', { class: 'page-jump' }, field, el('button', { type: 'submit', text: 'Go' }));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const n = pageFromField(field.value, pages);
      if (n !== null) onPage(n);
    });
    nav.append(form);
  }
  nav.append(el('span', { class: 'summary', text: `${data.Num} ${noun} · page ${data.Page} of ${pages || 1}` }));
}
