import { SignedOutError, notify, post, showSignedOut, wireTopbar } from './api.js';

wireTopbar();

const count = document.getElementById('sensor-count');
const note = document.getElementById('sensor-count-note');
const notice = document.getElementById('home-notice');

async function load() {
  try {
    const answer = await post('/Data/Device_Sensor_List', { page: 1, page_z: 1 });
    const num = answer.Data && typeof answer.Data.Num === 'number' ? answer.Data.Num : 0;
    count.textContent = String(num);
    note.textContent = num === 1 ? 'sensor is listed for your company.' : 'sensors are listed for your company.';
  } catch (e) {
    count.textContent = '–';
    note.textContent = 'The count is not available.';
    if (e instanceof SignedOutError) showSignedOut(notice);
    else notify(notice, 'error', e.message);
  }
}

load();
