// Gift effects: the development service's archive plays once over the key
// window (the PAG stand-in tells on standard error), a repeat and a blank
// path are refused, and the queue is cleared once the effect has ended.
Demo.step('gifts: play an effect', function (done) {
  var gifts = NativeModules.RoredeGiftEffect;
  var expect = function (what, wanted) {
    return function (answer) {
      console.log('gifts: ' + what + ' -> ' + answer);
      if (answer !== wanted) throw new Error(what + ' answered ' + answer);
    };
  };
  gifts.playEffect({ zipPath: '/gift/demo.zip' })
    .then(expect('playEffect /gift/demo.zip', true))
    .then(function () { return gifts.playEffect({ zipPath: '/gift/demo.zip' }); })
    .then(expect('the same gift again', false))
    .then(function () { return gifts.playEffect({ zipPath: '  \n' }); })
    .then(expect('a blank path', false))
    .then(function () {
      // The stand-in plays for one second; the download comes first.
      return new Promise(function (resolve) { setTimeout(resolve, 2500); });
    })
    .then(function () { return gifts.clearQueue(); })
    .then(expect('clearQueue', true))
    .then(function () { done(); }, done);
}, { timeoutMs: 10000 });
