// The Bilibili login ticket against the development service's HTTPS side:
// its redirect's cookies come back. Only the cookie names are printed.
Demo.step('ticket: login cookies', function (done) {
  var service = Demo.props.devService;
  if (!service || !service.ticketUrl) {
    done(new Error('the development service gave no ticket URL'));
    return;
  }
  NativeModules.BiliLoginModule.fetchTicket(service.ticketUrl).then(function (cookies) {
    var names = cookies.split('; ').map(function (entry) { return entry.split('=')[0]; });
    console.log('ticket: cookies ' + names.sort().join(', '));
    done(names.indexOf('SESSDATA') >= 0 ? null : new Error('no SESSDATA cookie'));
  }, done);
}, { timeoutMs: 20000 });
