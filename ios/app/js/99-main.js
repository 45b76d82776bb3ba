// The application "main": runs the demo steps and ends the app, with status
// 0 when every step passed and 1 otherwise.
AppRegistry.registerComponent('main', function () {
  return function Main(props) {
    console.log('[demo] main runs in root view ' + props.rootTag);
    Demo.props = props;
    Demo.run(function (failed) {
      HostApplication.exit(failed === 0 ? 0 : 1);
    });
  };
});
