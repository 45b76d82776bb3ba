// Lists the native modules the host made visible, with their methods.
Demo.step('registered native modules', function (done) {
  var names = Object.keys(NativeModules);
  console.log('native modules: ' + names.length);
  names.forEach(function (name) {
    var methods = Object.keys(NativeModules[name]);
    console.log('  ' + name + ': ' + (methods.length ? methods.join(', ') : '(no methods)'));
  });
  done();
});
