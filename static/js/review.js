// Reviews of excursions under signature, in the data page's excursion list:
// each row gets its latest review and a button that opens the review form.
// The service checks the password as at sign-in and keeps every review.
import { SignedOutError, el, post } from './api.js';
import { $, handleError, state } from './data_page.js';
import { IMPACTS, REASONS, reviewText } from './review_text.js';
import { excursionsOf, loadSummary, sensorKey } from './summary.js';

export { reviewText };

// The excursions in the order the list shows them: sensor by sensor.
function listed() {
  const h = state.history;
  if (!h || !h.summary) return [];
  const out = [];
  for (const s of h.query.sensors) {
    const m = h.summary.bySensor.get(sensorKey(s.sn, s.id));
    for (const e of excursionsOf(m)) out.push({ s, m, e });
  }
  return out;
}

function options(map) {
  return Object.entries(map).map(([value, text]) => el('option', { value, text }));
}

const dialog = el('dialog', { id: 'review-dialog', class: 'card', 'aria-labelledby': 'review-title' });
const form = el('form', { method: 'dialog', id: 'review-form' },
  el('h2', { id: 'review-title', text: 'Review excursion' }),
  el('p', { id: 'review-what', class: 'muted' }),
  el('label', {}, 'Reason ', el('select', { id: 'review-reason', required: true }, options(REASONS))),
  el('label', {}, 'Impact ', el('select', { id: 'review-impact', required: true }, options(IMPACTS))),
  el('label', {}, 'Comment ', el('textarea', { id: 'review-comment', rows: 3, maxlength: 2000, required: true })),
  el('label', {}, 'Password ', el('input', { id: 'review-password', type: 'password', autocomplete: 'current-password', required: true })),
  el('p', { class: 'muted', text: 'Signing records your name and the time with this review: it means you reviewed the excursion.' }),
  el('p', { id: 'review-error', class: 'notice error', role: 'alert', hidden: true }),
  el('div', { class: 'row' },
    el('button', { type: 'submit', class: 'primary', id: 'review-sign', text: 'Sign review' }),
    el('button', { type: 'button', id: 'review-cancel', text: 'Cancel', onclick: () => dialog.close() })));
dialog.append(form);
document.body.append(dialog);

let current = null;

function open(item) {
  current = item;
  $('review-what').textContent = `${item.s.sn} #${item.s.id}: ${item.e.Quantity} ${item.e.Kind} from ${item.e.Start} to ${item.e.End}`;
  $('review-comment').value = '';
  $('review-password').value = '';
  $('review-error').hidden = true;
  dialog.showModal();
  $('review-reason').focus();
}

// The sensor's summary again: the service says what the review now is.
async function refresh(item) {
  const h = state.history;
  const again = await loadSummary([{ sn: item.s.sn, id: item.s.id }], h.query.start, h.query.end);
  const fresh = again.bySensor.get(sensorKey(item.s.sn, item.s.id));
  if (!fresh) return;
  for (const e of excursionsOf(item.m)) {
    const same = excursionsOf(fresh).find((f) => f.Quantity === e.Quantity && f.Start_at === e.Start_at);
    if (same) e.Review = same.Review;
  }
  item.m.Unreviewed = fresh.Unreviewed;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const item = current;
  if (!item) return;
  const h = state.history;
  $('review-sign').disabled = true;
  try {
    const answer = await post('/Data/Excursion_Review', {
      T_sn: item.s.sn, T_id: item.s.id, Quantity: item.e.Quantity, Start: item.e.Start_at,
      Time_start: h.query.start, Time_end: h.query.end,
      Reason: $('review-reason').value, Impact: $('review-impact').value,
      Comment: $('review-comment').value, Password: $('review-password').value,
    });
    if (answer.Code !== 200) {
      $('review-error').textContent = answer.Msg === 'password wrong' ? 'The password is wrong.' : answer.Msg;
      $('review-error').hidden = false;
      $('review-password').value = '';
      return;
    }
    dialog.close();
    await refresh(item);
    decorate();
  } catch (e) {
    if (e instanceof SignedOutError) dialog.close();
    handleError(e);
  } finally {
    $('review-sign').disabled = false;
  }
});

function cellFor(item) {
  const text = reviewText(item.e, state.zone);
  return el('td', { class: 'review-cell', 'data-label': 'Review' },
    el('span', { class: text ? 'reviewed' : 'muted', text: text || 'Not reviewed' }), ' ',
    el('button', { type: 'button', class: 'review-open', text: text ? 'Review again' : 'Review…', onclick: () => open(item) }));
}

// Rows come from the history view; each gets (or renews) its review cell.
function decorate() {
  const body = $('excursion-table').tBodies[0];
  const items = listed();
  if (items.length !== body.rows.length) return;
  [...body.rows].forEach((row, i) => {
    const old = row.querySelector('.review-cell');
    const cell = cellFor(items[i]);
    if (old) old.replaceWith(cell);
    else row.append(cell);
  });
}

new MutationObserver(() => {
  const body = $('excursion-table').tBodies[0];
  if ([...body.rows].some((row) => !row.querySelector('.review-cell'))) decorate();
}).observe($('excursion-table').tBodies[0], { childList: true });
