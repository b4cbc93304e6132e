// The verification page: shows the pairing waiting for a user code (from the
// address or typed in) and confirms or declines it.
import { $, api, say, visible } from '/app/static/common.js';

const params = new URLSearchParams(location.search);
let code = (params.get('code') || '').trim().toUpperCase();

function show(section) {
  for (const id of ['lookup', 'pending', 'done']) $(id).hidden = id !== section;
}

function finish(text) {
  $('done-text').textContent = visible(text);
  show('done');
}

async function load() {
  say($('problem'), null);
  if (!code) {
    show('lookup');
    $('code').focus();
    return;
  }
  let pairing;
  try {
    pairing = (await api('GET', '/pairings/' + encodeURIComponent(code))).data;
  } catch (e) {
    show('lookup');
    $('code').value = code;
    say($('problem'), e.status === 404 ? new Error('No machine is waiting to be paired with this code.') : e);
    return;
  }
  if (pairing.state === 'confirmed') return finish(`${pairing.name} is paired.`);
  if (pairing.state === 'declined') return finish(`The pairing of ${pairing.name} was declined.`);
  if (pairing.state === 'expired') return finish('This code has expired. Start the pairing again on the machine.');
  $('machine').textContent = visible(pairing.name);
  $('platform').textContent = pairing.platform ? visible(`(${pairing.platform})`) : '';
  $('account').textContent = visible(pairing.account);
  $('shown-code').textContent = visible(pairing.user_code);
  show('pending');
}

async function answer(confirm) {
  for (const b of [$('confirm'), $('decline')]) b.disabled = true;
  try {
    await api('POST', confirm ? '/pairings/confirm' : '/pairings/decline', { user_code: code });
    finish(confirm ? `${$('machine').textContent} is paired. It shows up on the tasks page in a few seconds.` : 'The pairing was declined.');
  } catch (e) {
    say($('problem'), e.status === 404 ? new Error('This pairing is not waiting any more.') : e);
  } finally {
    for (const b of [$('confirm'), $('decline')]) b.disabled = false;
  }
}

$('lookup').addEventListener('submit', (ev) => {
  ev.preventDefault();
  code = $('code').value.trim().toUpperCase();
  history.replaceState(null, '', code ? '/pair?code=' + encodeURIComponent(code) : '/pair');
  load();
});
$('confirm').addEventListener('click', () => answer(true));
$('decline').addEventListener('click', () => answer(false));
load();
