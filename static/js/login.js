import { NetworkError, clearNotice, notify, post, takeReturnPath } from './api.js';

const form = document.getElementById('login-form');
const notice = document.getElementById('login-notice');
const submit = document.getElementById('login-submit');

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const username = form.elements.vorn_username.value;
  const password = form.elements.vorn_password.value;
  if (username === '' || password === '') {
    notify(notice, 'error', 'Enter your user name and password.');
    return;
  }
  clearNotice(notice);
  submit.disabled = true;
  submit.textContent = 'Signing in…';
  try {
    const answer = await post('/Login_verification', { vorn_username: username, vorn_password: password });
    if (answer.Code === 200) {
      // The service set the User_tokey cookie with this answer.
      location.assign(takeReturnPath());
      return;
    }
    if (answer.Code === 202) {
      notify(notice, 'error', 'Wrong user name or password. Check both and try again.');
      form.elements.vorn_password.select();
    } else {
      notify(notice, 'error', 'Sign-in did not work this time. Try again in a moment.');
    }
  } catch (e) {
    notify(notice, 'error', e instanceof NetworkError ? e.message : `Sign-in failed: ${e.message}`);
  }
  submit.disabled = false;
  submit.textContent = 'Sign in';
});
