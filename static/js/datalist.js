// The data page: the sensor directory, the history of the selected sensors
// and their export.
import { wireTopbar } from './api.js';
import { presetRange } from './zone.js';
import { $, renderZone, restoreState, saveState, state } from './data_page.js';
import { loadSensors, renderSelection } from './directory.js';
import './history_view.js';
import './export.js';
import './review.js';

wireTopbar();

for (const button of document.querySelectorAll('[data-range]')) {
  button.addEventListener('click', () => {
    const days = Number(button.dataset.range);
    if (days === 0) {
      $('time-start').value = '';
      $('time-end').value = '';
    } else {
      const range = presetRange(days, state.zone);
      $('time-start').value = range.start;
      $('time-end').value = range.end;
    }
    saveState();
  });
}
for (const id of ['time-start', 'time-end', 'history-page-z']) $(id).addEventListener('change', saveState);

renderZone();
const reopen = restoreState();
renderSelection();
loadSensors().then(() => {
  if (reopen && state.selected.size > 0) $('history-form').requestSubmit();
});
