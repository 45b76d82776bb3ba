// The secure vault: a text sealed and opened again, and a payload with one
// changed byte, which opens to null. Only lengths are printed, never a key.
Demo.step('vault: round trip and a tampered payload', function (done) {
  var vault = NativeModules.SecureVault;
  var text = 'secret 表情😀';
  vault.encrypt(text).then(function (payload) {
    console.log('vault: payload of ' + payload.length + ' characters');
    return vault.decrypt(payload).then(function (plain) {
      if (plain !== text) throw new Error('the payload did not open to its text');
      var tampered = (payload.charAt(0) === 'A' ? 'B' : 'A') + payload.slice(1);
      return vault.decrypt(tampered);
    });
  }).then(function (opened) {
    console.log('vault: a tampered payload opens to ' + opened);
    done(opened === null ? null : new Error('a tampered payload opened'));
  }, done);
}, { timeoutMs: 5000 });
