import { wireTopbar } from './api.js';

wireTopbar();
// The printed reports name who printed them; only this page is told.
sessionStorage.setItem('velmora.operator', document.getElementById('admin-name').textContent.trim());
