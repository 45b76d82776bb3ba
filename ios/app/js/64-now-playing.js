// The lock screen: what plays, with the media side's cover, then the rate,
// the position, the like state, a live stream and the end. The run's
// now-playing echo shows each publish; remote commands, had the system sent
// any, would be printed as they come.
Demo.step('now playing: lock screen', function (done) {
  var radio = NativeModules.RadioServiceModule;
  var cover = DemoMedia.mediaUrl('cover.png');
  if (!cover) {
    done(new Error('the development service is not running'));
    return;
  }
  var emitter = new NativeEventEmitter(radio);
  var subscription = emitter.addListener('RadioControlRequested', function (body) {
    console.log('now playing: control ' + body.action + ' ' + body.value);
  });

  console.log('now playing: a song at 12 s of 180 s, cover ' + cover);
  radio.updateMediaEx('演示歌曲', cover, 'Demo Artist', 'Demo Album', true, 12, 180);
  // A moment for the cover: the echo shows it published with its artwork.
  setTimeout(function () {
    console.log('now playing: rate 1.5, at 42 s, liked');
    radio.setPlaybackMeta(1.5, false);
    radio.syncPosition(42);
    radio.setFavoriteState(true);
    console.log('now playing: a live stream');
    radio.updateMedia('演示直播', '', true, 0, 0);
    radio.end();
    setTimeout(function () {
      subscription.remove();
      console.log('now playing: ended');
      done();
    }, 200);
  }, 1500);
});
