import { wireTopbar } from './api.js';

wireTopbar();
