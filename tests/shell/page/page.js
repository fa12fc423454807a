// Records what reaches the page, for the test to read through WebDriver.
window.events = [];
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.violations.push(e.violatedDirective + ' ' + e.blockedURI);
});
for (const name of ['config:changed', 'show:deploy', 'deploy:progress', 'test:event']) {
  window.zentrill.on(name, (...args) => window.events.push({ name, args }));
}
window.addEventListener('DOMContentLoaded', () => {
  document.getElementById('status').textContent = 'ready';
});
